"""What the tests of the scan recipes in docs/scanning.md share: the recipes
themselves, a library of photos with one large share, the checks of the
merged output, and servers of their own (OpenSSH, munge, Slurm) run from
Debian's packages unpacked by scripts/fetch-daemons.sh.

Every server runs in a private mount namespace where /usr is the machine's
/usr with the unpacked packages beneath it (an overlay, read-only), so the
programs find their libraries, plugins and helpers where they were built to
look, and nothing of the machine changes. Ports are free ones on loopback
addresses, state lives in temporary folders, and each server is stopped by
its process id together with whatever it started (found by its namespace),
also when a test fails. A server that cannot run on this machine makes the
test say so in one line and end with SKIP_STATUS, which ctest counts as not
run.

A run (one test process, started through main()) leaves nothing behind but
the folders of a failure, which it names. Everything it starts carries its
name, glintbox-engines-PID-START (the test process's id and start time, so
that a later process given the same id is not taken for it): in the
environment, as GLINTBOX_ENGINE_RUN, which everything started from the test
inherits, and as the source of the /usr overlay of its namespaces, which the
processes that begin with an empty environment (slurmstepd) or one of their
own (sshd's sessions) cannot shed; its folders carry it in their names. At
SIGINT, SIGTERM or SIGHUP it kills what it started and removes its folders
before it ends by that signal. What no clean-up can follow (SIGKILL) the next
run sweeps at its start: processes carrying the name of a run whose process
is gone, and such a run's folders of the same test.

Environment (besides harness.py's): GLINTBOX_DAEMON_PACKAGES, the folder
fetch-daemons.sh filled (root/ holds the unpacked packages).
"""
import contextlib
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

SKIP_STATUS = 77
MODEL = harness.real_model()
IMAGES = harness.shared_path("images")
TIMEOUT = harness.RUN_TIMEOUT_SECONDS
# The documented recipes split into 16 shares; the library gives one of them
# many photos, so that its scan can be stopped halfway.
SHARES = 16
LARGE_SHARE = 5
LARGE_SHARE_PHOTOS = 60
OTHER_SHARE_PHOTOS = 4


class CannotRun(unittest.SkipTest):
    """A server or facility this machine cannot give; the message is the one line."""


def main(kind):
    """unittest's main for the test of kind ("ssh", "slurm"), within a run that
    sweeps what earlier ones left, and at its end kills what it started and
    removes its folders, unless a test failed: then it keeps them and says
    where. Ends with status 1 for a failure, SKIP_STATUS when every test was
    skipped (a server cannot run here, said in one line), or by the signal
    that interrupted it."""
    outcome, interrupted = "failed", None
    try:
        for number in INTERRUPTING_SIGNALS:
            signal.signal(number, _interrupt)
        os.environ[RUN_VARIABLE] = RUN
        sweep(kind)
        result = unittest.main(module="__main__", exit=False, verbosity=2).result
        # A class that cannot set up counts one skip and runs nothing.
        if not result.wasSuccessful():
            outcome = "failed"
        elif result.skipped and result.testsRun <= len(result.skipped):
            outcome = "skipped"
        else:
            outcome = "passed"
    except Interrupted as stop:
        outcome, interrupted = "interrupted", stop.signal
    finally:
        # The clean-up is not to be cut short by a second signal.
        for number in INTERRUPTING_SIGNALS:
            signal.signal(number, lambda *_: None)
        try:
            end_processes(lambda name: name == RUN)
        except AssertionError as error:
            _say(str(error))
            outcome = "failed"
        if outcome == "failed" and _FOLDERS:
            _say("{}: a test failed; its folders are kept until this test runs again: {}".format(
                kind, " ".join(_FOLDERS)))
        else:
            for folder in _FOLDERS:
                shutil.rmtree(folder, ignore_errors=True)
    if outcome == "interrupted":
        _say("{}: interrupted by {}; what it started is ended, its folders removed".format(
            kind, signal.Signals(interrupted).name))
        signal.signal(interrupted, signal.SIG_DFL)
        os.kill(os.getpid(), interrupted)
        sys.exit(128 + interrupted)
    if outcome == "skipped":
        _say("not run: " + str(result.skipped[0][1]))
        sys.exit(SKIP_STATUS)
    sys.exit(0 if outcome == "passed" else 1)


def _say(line):
    """A line on standard output, also when nobody reads it any more (ctest
    interrupted before the test)."""
    with contextlib.suppress(OSError):
        sys.stdout.flush()
        print(line, flush=True)


# ---------------------------------------------------------------- the run's traces

RUN_VARIABLE = "GLINTBOX_ENGINE_RUN"
RUN_PATTERN = re.compile(r"glintbox-engines-(\d+)-(\d+)")
# A run's folder: its name, the test's kind and mkdtemp's eight characters.
FOLDER_PATTERN = re.compile(r"(glintbox-engines-\d+-\d+)-([a-z]+)-[a-z0-9_]{8}")
INTERRUPTING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_FOLDERS = []  # this run's, removed at its end


class Interrupted(KeyboardInterrupt):
    """A signal ended the run early; unittest lets it through, as it does Ctrl-C."""

    def __init__(self, number):
        super().__init__(number)
        self.signal = number


def _interrupt(number, frame):
    raise Interrupted(number)


def start_time(pid):
    """When a process started (clock ticks since boot), or None for one that
    is gone or a zombie."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()  # after the command's name
    except OSError:
        return None
    return None if fields[0] == b"Z" else int(fields[19])


RUN = "glintbox-engines-{}-{}".format(os.getpid(), start_time(os.getpid()))


def run_is_alive(name):
    pid, start = RUN_PATTERN.fullmatch(name).groups()
    return start_time(int(pid)) == int(start)


def _namespace_run(pid):
    """The run name on the /usr overlay of a process's mount namespace, or None."""
    name = None
    with open("/proc/{}/mountinfo".format(pid)) as f:
        for line in f:
            mount, _, filesystem = line.partition(" - ")
            mount, filesystem = mount.split(), filesystem.split()
            if len(mount) > 4 and mount[4] == "/usr" and filesystem[:1] == ["overlay"] and \
                    len(filesystem) > 1 and RUN_PATTERN.fullmatch(filesystem[1]):
                name = filesystem[1]
    return name


def marked_processes():
    """{pid: (run name, start time)} of every live process but this one that
    carries a run's name, in a namespace's mount table or its environment."""
    own_namespace = os.readlink("/proc/self/ns/mnt")
    namespaces = {}
    variable = RUN_VARIABLE.encode() + b"="
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        with contextlib.suppress(OSError):  # gone meanwhile
            namespace = os.readlink("/proc/{}/ns/mnt".format(entry))
            name = None
            if namespace != own_namespace:
                if namespace not in namespaces:
                    namespaces[namespace] = _namespace_run(entry)
                name = namespaces[namespace]
            if name is None:
                with open("/proc/{}/environ".format(entry), "rb") as f:
                    names = [v[len(variable):] for v in f.read().split(b"\0")
                             if v.startswith(variable)]
                name = names[0].decode(errors="replace") if names else None
            start = start_time(entry)
            if name and RUN_PATTERN.fullmatch(name) and start is not None:
                found[int(entry)] = (name, start)
    return found


def end_processes(which, timeout=30):
    """Kills every marked process whose run name which() accepts and waits
    until none is left. Each is signalled through a pidfd opened after its
    start time was checked again, so a process that took a gone one's id is
    never hit."""
    deadline = time.monotonic() + timeout
    while True:
        chosen = {pid: start for pid, (name, start) in marked_processes().items() if which(name)}
        if not chosen:
            return
        if time.monotonic() > deadline:
            raise AssertionError("processes of the engine tests do not end: {}".format(
                sorted(chosen)))
        for pid, start in chosen.items():
            with contextlib.suppress(OSError):  # gone meanwhile
                handle = os.pidfd_open(pid)
                try:
                    if start_time(pid) == start:
                        signal.pidfd_send_signal(handle, signal.SIGKILL)
                finally:
                    os.close(handle)
        time.sleep(0.05)


def sweep(kind):
    """Ends the processes of runs that are gone (a run killed outright, whose
    clean-up never ran), then removes such runs' folders of kind (a failed
    run's, kept until now)."""
    end_processes(lambda name: not run_is_alive(name))
    for parent in (harness.work_dir("scan_engines"), "/tmp"):
        for entry in os.listdir(parent):
            match = FOLDER_PATTERN.fullmatch(entry)
            path = os.path.join(parent, entry)
            if match and match.group(2) == kind and not run_is_alive(match.group(1)) and \
                    os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)


def _run_folder(parent, kind):
    folder = tempfile.mkdtemp(prefix="{}-{}-".format(RUN, kind), dir=parent)
    _FOLDERS.append(folder)
    return folder


def work_folder(kind):
    """A folder of this run's in the build tree (the install, the photos, the
    outputs), removed at its end unless a test failed."""
    return _run_folder(harness.work_dir("scan_engines"), kind)


# ---------------------------------------------------------------- the recipes

def recipe(marker):
    """The sh block of docs/scanning.md that contains marker."""
    with open(harness.repo_path("docs", "scanning.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```$", f.read(), re.S | re.M)
    found = [block for block in blocks if marker in block]
    if len(found) != 1:
        raise AssertionError("docs/scanning.md has {} sh blocks with {!r}".format(
            len(found), marker))
    return found[0]


def fill(text, replacements):
    """text with each placeholder replaced, in order; each must be there."""
    for placeholder, value in replacements:
        if placeholder not in text:
            raise AssertionError("the recipe has no {!r} any more:\n{}".format(placeholder, text))
        text = text.replace(placeholder, value)
    return text


# ---------------------------------------------------------------- the library

def shard_of(key, count=SHARES):
    """The documented rule, computed here rather than asked of the program."""
    return int.from_bytes(hashlib.sha1(key.encode()).digest(), "big") % count


def make_library(folder):
    """Photos copied from the shared ones under names chosen so that share
    LARGE_SHARE gets LARGE_SHARE_PHOTOS of them and every other share
    OTHER_SHARE_PHOTOS. Returns {share: [path, ...]}."""
    os.makedirs(folder)
    sources = sorted(os.path.join(IMAGES, name) for name in os.listdir(IMAGES)
                     if name.endswith(".jpg"))
    sources += sorted(os.path.join(IMAGES, "pascal", name)
                      for name in os.listdir(os.path.join(IMAGES, "pascal"))
                      if name.endswith(".jpg"))
    wanted = {k: OTHER_SHARE_PHOTOS for k in range(SHARES)}
    wanted[LARGE_SHARE] = LARGE_SHARE_PHOTOS
    shares = {k: [] for k in range(SHARES)}
    number = 0
    while any(len(shares[k]) < wanted[k] for k in shares):
        name = "p{:04d}.jpg".format(number)
        number += 1
        share = shard_of(name)
        if len(shares[share]) < wanted[share]:
            path = os.path.join(folder, name)
            shutil.copy(sources[number % len(sources)], path)
            shares[share].append(path)
    return shares


def install(prefix):
    """glintbox installed with cmake --install, as on every host."""
    subprocess.run(["cmake", "--install", harness.build_dir(), "--prefix", prefix],
                   check=True, capture_output=True, timeout=TIMEOUT)
    return os.path.join(prefix, "bin", "glintbox-scan")


def single_scan(program, folder, out):
    """The reference: one scan of the whole folder, sorted lines."""
    run = subprocess.run([program, "--quiet", "--model", MODEL, "--out", out, folder],
                         capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        raise AssertionError("the single scan failed: {}".format(run.stderr.decode()))
    return sorted_lines(out)


def read_lines(path):
    """The lines of an output file, each a whole JSON object."""
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise AssertionError("{} ends with a partial line".format(path))
    lines = data.split(b"\n")[:-1]
    for line in lines:
        json.loads(line)
    return lines


def sorted_lines(path):
    return sorted(read_lines(path), key=lambda line: json.loads(line)["path"])


def paths_of(lines):
    return [json.loads(line)["path"] for line in lines]


def line_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def wait_until(condition, what, timeout=TIMEOUT, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("{} did not happen within {} s".format(what, timeout))
        time.sleep(interval)


# ---------------------------------------------------------------- servers

def package_root():
    return os.path.join(harness._env_path("GLINTBOX_DAEMON_PACKAGES"), "root")


def packaged(*parts):
    """A file of the unpacked packages, as the test (outside the namespace) sees it."""
    return os.path.join(package_root(), *parts)


def client_environment(extra_path=()):
    """The environment for running the packages' programs outside a namespace."""
    libs = [packaged("usr", "lib", "x86_64-linux-gnu", "slurm-wlm"),
            packaged("usr", "lib", "x86_64-linux-gnu")]
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([*extra_path, packaged("usr", "bin"), env.get("PATH", "")])
    env["LD_LIBRARY_PATH"] = os.pathsep.join(libs + [env.get("LD_LIBRARY_PATH", "")]).rstrip(":")
    return env


def in_namespace(argv, mounts=""):
    """A command that runs argv in a private mount namespace where /usr also
    holds the unpacked packages, after the shell commands in mounts. The
    program keeps the process id (each step execs the next), and gets SIGTERM
    if the test process dies first."""
    root = package_root()
    if re.search(r"[,:\s]", root):
        raise CannotRun("the package folder {} has a character an overlay mount cannot take"
                        .format(root))
    # The overlay's source names the run (see "the run's traces").
    script = "mount -t overlay {} -o lowerdir=/usr:{}/usr /usr\n{}\nexec \"$@\"".format(
        RUN, root, mounts)
    return ["setpriv", "--pdeathsig", "TERM", "--", "unshare", "--mount", "--propagation",
            "private", "--", "sh", "-ec", script, "sh", *argv]


def require_namespaces():
    """Raises CannotRun unless this machine gives what the servers need."""
    if os.geteuid() != 0:
        raise CannotRun("the servers need root for a private mount namespace")
    for program in ("setpriv", "unshare", "ssh", "ssh-keygen"):
        if shutil.which(program) is None:
            raise CannotRun("{} is not installed".format(program))
    probe = subprocess.run(in_namespace(["true"]), capture_output=True, timeout=TIMEOUT)
    if probe.returncode != 0:
        lines = probe.stderr.decode(errors="replace").strip().splitlines() or ["no message"]
        raise CannotRun("no private mount namespace with an overlay /usr here: " + lines[-1])


def free_port(addresses=("127.0.0.1",)):
    """A port free on every one of the addresses (another test may take it
    before the server binds it: start_server tries again)."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind((addresses[0], 0))
            port = probe.getsockname()[1]
        try:
            with contextlib.ExitStack() as stack:
                for address in addresses:
                    s = stack.enter_context(socket.socket())
                    s.bind((address, port))
            return port
        except OSError:
            continue
    raise AssertionError("no free port on {}".format(addresses))


def can_connect(address, port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((address, port)) == 0


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        lines = []
    return lines[-1] if lines else "no message"


def tail(path, count=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-count:])
    except FileNotFoundError:
        return ""


class PortTaken(Exception):
    """Another program bound a port between its choice and the server's start."""


class Server:
    """A server in its own namespace, started by start_server; stop() ends it
    and everything it started, by process id."""

    def __init__(self, name, proc, log):
        self.name = name
        self.proc = proc
        self.log = log
        self.namespace = None  # known once it runs: before, it may not have entered it yet

    def note_namespace(self):
        with contextlib.suppress(OSError):
            namespace = os.readlink("/proc/{}/ns/mnt".format(self.proc.pid))
            # Only ever a namespace of its own: the machine's holds everything else.
            if namespace != os.readlink("/proc/self/ns/mnt"):
                self.namespace = namespace

    def processes(self):
        """Process ids in the server's namespace (its sessions, job steps, ...)."""
        if self.namespace is None:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != self.proc.pid:
                with contextlib.suppress(OSError):  # gone meanwhile
                    if os.readlink("/proc/{}/ns/mnt".format(entry)) == self.namespace:
                        found.append(int(entry))
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.processes(), "the end of {}'s processes".format(self.name),
                   timeout=30)


def start_server(name, argv, log, ready, mounts="", timeout=60):
    """Starts argv (in the foreground, logging to log) in a namespace and
    waits until ready() is true. A server that exits at once cannot run
    here (CannotRun, with its last line), unless a port it was given was
    taken meanwhile (PortTaken); one that runs but never gets ready is a
    failure."""
    # A fresh log: an earlier try's "Address already in use" is no news.
    with open(log, "wb") as out:
        proc = subprocess.Popen(in_namespace(argv, mounts), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
    server = Server(name, proc, log)
    deadline = time.monotonic() + timeout
    try:
        while True:
            with open(log, errors="replace") as f:
                if "Address already in use" in f.read():
                    raise PortTaken(name)
            if proc.poll() is not None:
                raise CannotRun("{} cannot run here: {}".format(name, last_line(log)))
            server.note_namespace()
            if server.namespace is not None and ready():
                return server
            if time.monotonic() > deadline:
                raise AssertionError("{} did not get ready within {} s:\n{}".format(
                    name, timeout, tail(log)))
            time.sleep(0.1)
    except BaseException:
        server.stop()
        raise


def start_on_free_ports(start, tries=3):
    """Calls start(), which picks free ports and starts a server on them,
    again when another program took one of them first."""
    for attempt in range(tries):
        try:
            return start()
        except PortTaken:
            if attempt == tries - 1:
                raise AssertionError("the free ports were taken {} times over".format(tries))


def scratch_folder(kind):
    """A short folder of this run's for sockets (a socket path must stay under
    108 bytes), readable by all (munged insists), removed as work_folder's."""
    folder = _run_folder("/tmp", kind)
    os.chmod(folder, 0o755)
    return folder


# ---------------------------------------------------------------- what a run leaves

class Child:
    """A run of a test file's recipe test in a session and process group of
    its own (as under ctest), told apart from every other process by a probe
    in its environment and by the mount namespaces of its servers, held open
    so that their numbers cannot go to new ones. Neither relies on the run
    names above: the checks hold whatever the clean-up does."""

    def __init__(self, script, test, work):
        self.probe = "GLINTBOX_LEFTOVER_PROBE={}".format(os.urandom(8).hex())
        self.work = os.path.join(work, "scan_engines")
        self.before = set(os.listdir(self.work)) if os.path.isdir(self.work) else set()
        name, value = self.probe.split("=")
        # SIGTERM should this test die first: the run cleans up after itself.
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", sys.executable,
                                      script, test], cwd=os.path.dirname(script),
                                     env=dict(os.environ, GLINTBOX_TEST_WORK=work, **{name: value}),
                                     start_new_session=True)
        self.namespaces = {}  # inode: descriptor
        self.folders = set()

    def running_part(self):
        """True once the large share's output has a line."""
        pattern = os.path.join(self.work, "*", "*", "part-{}.jsonl".format(LARGE_SHARE))
        return any(line_count(path) >= 1 for path in glob.glob(pattern))

    def note_traces(self):
        """The namespaces and /tmp folders of what the run has started."""
        children = {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                with open("/proc/{}/stat".format(entry), "rb") as f:
                    children.setdefault(int(f.read().rsplit(b")", 1)[1].split()[1]),
                                        []).append(int(entry))
        own = os.stat("/proc/self/ns/mnt").st_ino
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop()
            todo += children.get(pid, [])
            with contextlib.suppress(OSError):
                namespace = os.stat("/proc/{}/ns/mnt".format(pid)).st_ino
                if namespace != own and namespace not in self.namespaces:
                    handle = os.open("/proc/{}/ns/mnt".format(pid), os.O_RDONLY)
                    self.namespaces[os.fstat(handle).st_ino] = handle
                with open("/proc/{}/cmdline".format(pid), "rb") as f:
                    self.folders.update(os.fsdecode(path) for path in
                                        re.findall(rb"/tmp/glintbox-[^/\0\s]+", f.read()))

    def end(self, timeout):
        """Waits for the run's end; notes the folders it made in the work folder."""
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
            if os.path.isdir(self.work):
                self.folders.update(os.path.join(self.work, name)
                                    for name in set(os.listdir(self.work)) - self.before)
        return self.proc.returncode

    def processes(self):
        """What still runs of it: "pid command" each."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid() or start_time(entry) is None:
                continue
            with contextlib.suppress(OSError):
                with open("/proc/{}/environ".format(entry), "rb") as f:
                    probed = self.probe.encode() in f.read().split(b"\0")
                if probed or os.stat("/proc/{}/ns/mnt".format(entry)).st_ino in self.namespaces:
                    with open("/proc/{}/cmdline".format(entry), "rb") as f:
                        command = f.read().replace(b"\0", b" ").decode(errors="replace")
                    found.append("{} {}".format(entry, command[:200]))
        return found

    def leftovers(self):
        return self.processes() + sorted(f for f in self.folders if os.path.lexists(f))

    def close(self):
        for handle in self.namespaces.values():
            os.close(handle)
        self.namespaces = {}


class LeftoversTest(unittest.TestCase):
    """The file's recipe test (RECIPE, a class name) run as children, one
    after another, each ended as RUNS says: (signal, to its whole process
    group or to the test process alone), None for a run left to pass; a
    child's leftovers are what still runs of it (its processes, anything in
    its servers' namespaces) and its folders (in the work folder it is given
    and in /tmp). A run that passes or is interrupted leaves none. A run
    killed with SIGKILL, which no clean-up can follow, does leave some: the
    next run's start must sweep them."""
    KIND = ""
    RECIPE = ""
    RUNS = ()
    # Until the large share's first line, with the servers started on a busy machine.
    MID_RUN_TIMEOUT = 600
    # A whole run: the Slurm test allows 900 s for its array job.
    RUN_TIMEOUT = 1000
    maxDiff = None  # every process left, in full

    def test_no_run_leaves_processes_or_folders(self):
        require_namespaces()
        script = os.path.abspath(sys.modules[type(self).__module__].__file__)
        work = work_folder(self.KIND)  # the children's, kept with this run's on a failure
        # What a killed run left, should no later run sweep it.
        self.addCleanup(end_processes, lambda name: not run_is_alive(name))
        unswept = None
        for number, (end, whole_group) in enumerate(self.RUNS, 1):
            what = "run {}, left to pass".format(number) if end is None else \
                "run {}, {} to {}".format(number, signal.Signals(end).name,
                                          "its process group" if whole_group else "the test")
            _say("{}: {}".format(self.RECIPE, what))
            child = Child(script, self.RECIPE, work)
            self.addCleanup(child.close)
            try:
                wait_until(lambda: child.running_part() or child.proc.poll() is not None,
                           "the large share's first line", timeout=self.MID_RUN_TIMEOUT)
                child.note_traces()
                if end is not None:
                    self.assertIsNone(child.proc.poll(), "{} ended before its signal".format(what))
                    if whole_group:
                        os.killpg(child.proc.pid, end)
                    else:
                        os.kill(child.proc.pid, end)
            finally:
                status = child.end(self.RUN_TIMEOUT if end is None else TIMEOUT)
            if status == SKIP_STATUS:
                raise CannotRun("{} was not run here; its line above says why".format(self.RECIPE))
            self.assertEqual(status, 0 if end is None else -end, what)
            if end == signal.SIGKILL:
                # Its sessions' processes outlive the group: a sweep has work to do.
                self.assertTrue(child.processes(), "{}: nothing left to sweep".format(what))
                unswept = child
                continue
            if unswept is not None:
                self.assertEqual(unswept.leftovers(), [], "what the killed run left, after " + what)
                unswept = None
            self.assertEqual(child.leftovers(), [], what)
        self.assertIsNone(unswept, "no run after the SIGKILL to sweep what it left")
