"""python3 -m glintbox.scan: glintbox-scan."""
import sys

from .command import main

sys.exit(main())
