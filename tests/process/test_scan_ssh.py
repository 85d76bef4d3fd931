"""The GNU parallel recipe of docs/scanning.md run for real over ssh: an
OpenSSH server of the test's own (its host key, config and port) listens on
127.0.0.1 and 127.0.0.2, which the client config names alpha and beta, two
hosts. The documented block runs as it stands, with only its placeholders
replaced and ssh pointed at the client config through PARALLEL_SSH.

sshd wants its privilege-separation user and /run/sshd: its namespace gets
a passwd file with that user bound over /etc/passwd and a /run of its own.
"""
import fcntl
import os
import signal
import subprocess
import tempfile
import unittest

import engines

KIND = "ssh"
PARALLEL_MARKER = "parallel --will-cite"
HOSTS = {"alpha": "127.0.0.1", "beta": "127.0.0.2"}


def unused_uid():
    with open("/etc/passwd") as f:
        taken = {int(line.split(":")[2]) for line in f if line.count(":") >= 6}
    return next(uid for uid in range(999, 100, -1) if uid not in taken)


def read_joblog(path):
    """{share: (host, exit value, signal)} from parallel's job log."""
    shares = {}
    with open(path) as f:
        next(f)  # the heading
        for line in f:
            fields = line.rstrip("\n").split("\t")
            share = int(fields[8].split("--shard ")[1].split("/")[0])
            shares[share] = (fields[1], int(fields[6]), int(fields[7]))
    return shares


class ParallelOverSshTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engines.require_namespaces()
        cls.work = engines.work_folder(KIND)
        server = engines.start_on_free_ports(cls.start_sshd)
        cls.addClassCleanup(server.stop)
        cls.scan = engines.install(os.path.join(cls.work, "glintbox"))
        cls.photos = os.path.join(cls.work, "photos")
        cls.shares = engines.make_library(cls.photos)
        cls.single = engines.single_scan(cls.scan, cls.photos,
                                         os.path.join(cls.work, "single.jsonl"))

    @classmethod
    def start_sshd(cls):
        folder = tempfile.mkdtemp(prefix="sshd_", dir=cls.work)
        path = lambda name: os.path.join(folder, name)  # noqa: E731
        port = engines.free_port(tuple(HOSTS.values()))
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key,
                            "-f", path(key)], check=True, timeout=engines.TIMEOUT)
        os.rename(path("client_key.pub"), path("authorized_keys"))
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open(path("passwd"), "w") as f:
            f.write(passwd + "sshd:x:{}:65534:privilege separation:/run/sshd:/usr/sbin/nologin\n"
                    .format(unused_uid()))
        with open(path("sshd_config"), "w") as f:
            f.write("".join("ListenAddress {}:{}\n".format(a, port) for a in HOSTS.values()))
            f.write("HostKey {}\nPidFile {}\nAuthorizedKeysFile {}\n".format(
                path("host_key"), path("sshd.pid"), path("authorized_keys")))
            f.write("PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "LogLevel VERBOSE\n")
        with open(path("host_key.pub")) as f:
            host_key = f.read().split()[:2]
        with open(path("known_hosts"), "w") as f:
            f.write("{} {}\n".format(",".join("[{}]:{}".format(a, port) for a in HOSTS.values()),
                                     " ".join(host_key)))
        cls.ssh_config = path("ssh_config")
        with open(cls.ssh_config, "w") as f:
            for name, address in HOSTS.items():
                f.write("Host {}\n  HostName {}\n".format(name, address))
            f.write("Host *\n  Port {}\n  User root\n  IdentityFile {}\n  IdentitiesOnly yes\n"
                    "  UserKnownHostsFile {}\n  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 30\n"
                    .format(port, path("client_key"), path("known_hosts")))
        mounts = ("mount --bind {} /etc/passwd\nmount -t tmpfs -o mode=755 tmpfs /run\n"
                  "mkdir /run/sshd".format(path("passwd")))
        return engines.start_server(
            "sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", path("sshd_config")], path("sshd.log"),
            lambda: all(engines.can_connect(a, port) for a in HOSTS.values()), mounts=mounts)

    def recipe(self, out):
        os.makedirs(out)
        return engines.fill(engines.recipe(PARALLEL_MARKER), [
            ("1/alpha,1/beta,1/gamma,1/delta", "1/alpha,1/beta"),
            ("/opt/glintbox/yunet.onnx", engines.MODEL),
            ("/opt/glintbox", os.path.join(self.work, "glintbox")),
            ("/library/photos", self.photos),
            ("/library/scan", out),
        ])

    def start_recipe(self, script):
        # parallel keeps a cache in $HOME/.parallel: a home of the test's own.
        home = tempfile.mkdtemp(prefix="home_", dir=self.work)
        env = dict(os.environ, PARALLEL_SSH="ssh -F " + self.ssh_config, HOME=home)
        return subprocess.Popen(["bash", "-c", script], cwd=self.work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def run_recipe(self, script):
        proc = self.start_recipe(script)
        output, _ = proc.communicate(timeout=engines.TIMEOUT * 3)
        return proc.returncode, output.decode(errors="replace")

    def check_merged(self, out):
        merged = engines.sorted_lines(os.path.join(out, "faces.jsonl"))
        everything = sorted(p for paths in self.shares.values() for p in paths)
        self.assertEqual(engines.paths_of(merged), everything)  # every photo exactly once
        self.assertEqual(merged, self.single)
        for share, paths in self.shares.items():
            part = engines.read_lines(os.path.join(out, "part-{}.jsonl".format(share)))
            self.assertEqual(sorted(engines.paths_of(part)), sorted(paths), share)

    def test_the_shares_go_to_both_hosts_and_together_equal_one_scan(self):
        out = os.path.join(self.work, "scan")
        status, output = self.run_recipe(self.recipe(out))
        self.assertEqual(status, 0, output)
        jobs = read_joblog(os.path.join(out, "parallel.log"))
        self.assertEqual(sorted(jobs), list(range(engines.SHARES)), output)
        self.assertEqual({(exit, sig) for _, exit, sig in jobs.values()}, {(0, 0)}, jobs)
        by_host = {host: sorted(k for k, job in jobs.items() if job[0] == host)
                   for host in HOSTS}
        print("shares per host:", by_host)
        self.assertTrue(all(by_host.values()), by_host)
        self.check_merged(out)
        print("merged: {} lines, equal to the single scan once sorted".format(len(self.single)))

    def test_a_share_killed_halfway_is_finished_by_the_same_command(self):
        out = os.path.join(self.work, "killed")
        script = self.recipe(out)
        part = os.path.join(out, "part-{}.jsonl".format(engines.LARGE_SHARE))
        proc = self.start_recipe(script)
        try:
            engines.wait_until(lambda: engines.line_count(part) >= 1,
                               "the first line of share {}".format(engines.LARGE_SHARE))
            pid = engines.wait_until(lambda: self.scan_process(part), "the share's scan")
            group = os.getpgid(pid)
            os.killpg(group, signal.SIGKILL)  # the scan and its glintbox, as a host failing
            engines.wait_until(lambda: not self.group_members(group),
                               "the end of the killed process group", timeout=30)
            output, _ = proc.communicate(timeout=engines.TIMEOUT * 3)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(part, "rb") as f:  # nothing of the killed scan holds the output's lock
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        before = engines.read_lines(part)
        size = len(self.shares[engines.LARGE_SHARE])
        print("share {}: killed after {} of {} lines".format(
            engines.LARGE_SHARE, len(before), size))
        self.assertTrue(1 <= len(before) < size, (len(before), size))
        host, exit_value, sig = read_joblog(os.path.join(out, "parallel.log"))[engines.LARGE_SHARE]
        self.assertNotEqual((exit_value, sig), (0, 0), output)

        status, output = self.run_recipe(script)  # the documented resume: the same command
        self.assertEqual(status, 0, output)
        jobs = read_joblog(os.path.join(out, "parallel.log"))
        self.assertEqual({(exit, sig) for _, exit, sig in jobs.values()}, {(0, 0)}, jobs)
        after = engines.read_lines(part)
        self.assertEqual(after[:len(before)], before)  # went on from there
        print("share {} (killed on {}): {} lines after the second run, the first {} unchanged"
              .format(engines.LARGE_SHARE, host, len(after), len(before)))
        self.check_merged(out)

    @staticmethod
    def scan_process(part):
        """The process id of the glintbox-scan writing part, if it runs."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/{}/cmdline".format(entry), "rb") as f:
                        argv = f.read().split(b"\0")
                except OSError:
                    continue
                if any(a.endswith(b"glintbox-scan") for a in argv[:2]) and \
                        os.fsencode(part) in argv:
                    return int(entry)
        return None

    @staticmethod
    def group_members(group):
        members = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.getpgid(int(entry)) == group:
                        members.append(int(entry))
                except OSError:
                    pass
        return members


class LeftoversTest(engines.LeftoversTest):
    """ParallelOverSshTest run to its end, then stopped while the shares are
    scanned: SIGTERM to the test process alone (its GNU parallel, ssh and
    sshd's sessions get nothing), and SIGHUP to its whole process group (the
    terminal closed; sshd starts again at SIGHUP)."""
    KIND = KIND
    RECIPE = "ParallelOverSshTest"
    RUNS = ((None, False), (signal.SIGTERM, False), (signal.SIGHUP, True))


if __name__ == "__main__":
    engines.main(KIND)
