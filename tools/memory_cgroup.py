"""A child memory cgroup of this process's own, with a limit, to run a
command in and read the most memory its whole process tree held at once:
cgroup v1's memory.limit_in_bytes and max_usage_in_bytes, or v2's memory.max
and memory.peak. The tests of the scan's memory and the benchmarks use it."""
import errno
import os
import time
import unittest


class MemoryCgroup:
    """A child memory cgroup of this process's own (cgroup v1's
    memory.limit_in_bytes, or v2's memory.max), uniquely named, with a limit;
    removed by remove()."""

    def __init__(self, limit):
        """Raises unittest.SkipTest, saying why, where none can be made."""
        own = {}
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                own[controllers] = path
        v1 = next((path for c, path in own.items() if "memory" in c.split(",")), None)
        if v1 is not None and os.path.isdir("/sys/fs/cgroup/memory"):
            self.version, parent = "v1", "/sys/fs/cgroup/memory" + v1
            limits = [("memory.limit_in_bytes", limit), ("memory.memsw.limit_in_bytes", limit)]
            self.peak_file = "memory.max_usage_in_bytes"
        elif "" in own and os.path.isfile("/sys/fs/cgroup/cgroup.controllers"):
            self.version, parent = "v2", "/sys/fs/cgroup" + own[""]
            limits = [("memory.max", limit), ("memory.swap.max", 0)]
            self.peak_file = "memory.peak"
        else:
            raise unittest.SkipTest("no memory cgroup: neither v1 (/sys/fs/cgroup/memory) nor v2")
        self.path = os.path.join(parent, "glintbox-scan-test-{}-{}".format(
            os.getpid(), time.monotonic_ns()))
        try:
            os.mkdir(self.path)
        except OSError as error:
            raise unittest.SkipTest("cannot make a memory cgroup (cgroup {}) under {}: {}".format(
                self.version, parent, error.strerror))
        for index, (name, value) in enumerate(limits):
            try:
                with open(os.path.join(self.path, name), "w") as f:
                    f.write(str(value))
            except OSError as error:
                if index > 0 and error.errno == errno.ENOENT:
                    continue  # no swap accounting: nothing to limit
                self.remove()
                raise unittest.SkipTest("cannot limit memory in cgroup {} ({}): {}".format(
                    self.version, name, error.strerror))

    def prefix(self):
        """A command prefix that runs the command inside the cgroup."""
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.path]

    def peak(self):
        """The most memory the cgroup held at once (bytes), or None when not kept."""
        try:
            with open(os.path.join(self.path, self.peak_file)) as f:
                return int(f.read())
        except OSError:
            return None

    def remove(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.path)
                return
            except OSError:  # a process still leaving
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
