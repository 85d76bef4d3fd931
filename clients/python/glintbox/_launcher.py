"""The `glintbox` command a wheel installs: the program installed with the
package, run with the arguments unchanged, so its command line, messages and
exit statuses are exactly its own."""
import os
import signal
import subprocess
import sys

from ._program import bundled_program


def main() -> None:
    program = bundled_program()
    if not os.path.isfile(program):
        sys.exit("glintbox: the program is not installed with this package: " + program)
    if os.name == "nt":
        # No exec on Windows: wait for it, and let Ctrl-C reach it alone.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.exit(subprocess.call([program, *sys.argv[1:]]))
    os.execv(program, [program, *sys.argv[1:]])
