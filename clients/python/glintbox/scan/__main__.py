"""python3 -m glintbox.scan: glintbox-scan."""
import sys

from . import main

sys.exit(main())
