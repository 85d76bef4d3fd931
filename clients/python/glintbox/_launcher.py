"""The `glintbox` command a wheel installs: the program installed with the
package, run with the arguments unchanged, so its command line, messages and
exit statuses are exactly its own. A program that is not there, or is there
but cannot be run (its mode bits lost in a copy, a venv on a noexec mount),
gives one line naming it and why, and status 2, as glintbox's own failures."""
import os
import signal
import subprocess
import sys

from ._program import bundled_program


def main() -> None:
    program = bundled_program()
    if not os.path.isfile(program):
        sys.exit("glintbox: the program is not installed with this package: " + program)
    try:
        if os.name == "nt":
            # No exec on Windows: wait for it, and let Ctrl-C reach it alone.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            sys.exit(subprocess.call([program, *sys.argv[1:]]))
        os.execv(program, [program, *sys.argv[1:]])
    except OSError as error:
        sys.stderr.write("glintbox: cannot run the program installed with this package: "
                         "{}: {}\n".format(program, error.strerror or error))
        sys.exit(2)
