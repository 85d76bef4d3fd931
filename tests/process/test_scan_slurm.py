"""The Slurm recipe of docs/scanning.md run for real: a one-node cluster of
the test's own (munge with its own key and socket, slurmctld and slurmd with
a slurm.conf written here, free ports, state in a temporary folder), the
documented block submitted as it stands with only its placeholders
replaced. One task is requeued after its first line and released at once:
it must go on from where it was rather than start over.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import engines

KIND = "slurm"
SBATCH_MARKER = "sbatch --parsable --array"
# Sixteen tasks one after another (two cores, two per task), each a second
# or two, and a requeued one held back until released.
JOB_TIMEOUT = 900


class SlurmArrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engines.require_namespaces()
        cls.work = engines.work_folder(KIND)
        cls.scan = os.path.join(cls.work, "glintbox", "bin", "glintbox-scan")
        cls.state = engines.scratch_folder(KIND)
        cls.env = engines.client_environment([os.path.dirname(cls.scan)])
        cls.env["SLURM_CONF"] = os.path.join(cls.state, "slurm.conf")
        munged = cls.start_munged()
        cls.addClassCleanup(munged.stop)
        slurmctld, slurmd = engines.start_on_free_ports(cls.start_slurm)
        cls.addClassCleanup(slurmctld.stop)
        cls.addClassCleanup(slurmd.stop)
        # Jobs first, so that their steps end the way Slurm ends them.
        cls.addClassCleanup(cls.slurm, "scancel", "--user", "root", check=False)
        engines.install(os.path.join(cls.work, "glintbox"))
        cls.photos = os.path.join(cls.work, "photos")
        cls.shares = engines.make_library(cls.photos)
        cls.single = engines.single_scan(cls.scan, cls.photos,
                                         os.path.join(cls.work, "single.jsonl"))

    @classmethod
    def slurm(cls, *args, check=True):
        run = subprocess.run(list(args), env=cls.env, capture_output=True, text=True,
                             timeout=engines.TIMEOUT)
        if check and run.returncode != 0:
            raise AssertionError("{} failed: {}".format(" ".join(args), run.stderr))
        return run.stdout

    @classmethod
    def start_munged(cls):
        path = lambda name: os.path.join(cls.state, name)  # noqa: E731
        subprocess.run(engines.in_namespace(["/usr/sbin/mungekey", "--create",
                                             "--keyfile", path("munge.key")]),
                       check=True, capture_output=True, timeout=engines.TIMEOUT)
        return engines.start_server(
            "munged", ["/usr/sbin/munged", "--foreground", "--key-file", path("munge.key"),
                       "--socket", path("munge.socket"), "--pid-file", path("munged.pid"),
                       "--log-file", path("munged.file.log"), "--seed-file", path("munged.seed")],
            path("munged.log"), lambda: os.path.exists(path("munge.socket")))

    @classmethod
    def start_slurm(cls):
        path = lambda name: os.path.join(cls.state, name)  # noqa: E731
        controller_port, node_port = engines.free_port(), engines.free_port()
        node = socket.gethostname().split(".")[0]
        for folder in ("state", "spool"):
            shutil.rmtree(path(folder), ignore_errors=True)
            os.mkdir(path(folder))
        # Two CPUs at least, whatever the machine has, so that the recipe's
        # --cpus-per-task=2 fits; tasks are started as soon as the last one
        # ended (by default up to 3 s later: 45 s of waiting for 16 tasks).
        config = """\
ClusterName=glintbox
SlurmctldHost={node}(127.0.0.1)
SlurmctldPort={controller_port}
SlurmdPort={node_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={munge}
StateSaveLocation={state}
SlurmdSpoolDir={spool}
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
PluginDir={plugins}
MailProg=/bin/true
ProctrackType=proctrack/pgid
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
SchedulerParameters=batch_sched_delay=0
NodeName={node} NodeAddr=127.0.0.1 CPUs={cpus} State=UNKNOWN
PartitionName=scan Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""
        with open(cls.env["SLURM_CONF"], "w") as f:
            f.write(config.format(
                node=node, controller_port=controller_port, node_port=node_port,
                munge=path("munge.socket"), state=path("state"), spool=path("spool"),
                folder=cls.state, cpus=max(2, os.cpu_count() or 2),
                plugins=engines.packaged("usr", "lib", "x86_64-linux-gnu", "slurm-wlm")))
        slurmctld = engines.start_server(
            "slurmctld", ["/usr/sbin/slurmctld", "-D", "-i", "-f", path("slurm.conf")],
            path("slurmctld.log"), lambda: "UP" in cls.slurm("scontrol", "ping", check=False))
        try:
            slurmd = engines.start_server(
                "slurmd", ["/usr/sbin/slurmd", "-D", "-f", path("slurm.conf")], path("slurmd.log"),
                lambda: cls.slurm("sinfo", "-h", "-N", "-o", "%t", check=False).strip() == "idle")
        except BaseException:
            slurmctld.stop()
            raise
        return slurmctld, slurmd

    def state_of(self, job):
        return self.slurm("squeue", "-h", "-j", job, "-o", "%T", check=False).strip()

    def test_each_task_scans_its_share_and_a_requeued_task_goes_on(self):
        out = os.path.join(self.work, "scan")
        jobs = os.path.join(self.work, "jobs")  # sbatch's folder: the job outputs land here
        os.makedirs(out)
        os.makedirs(jobs)
        script = engines.fill(engines.recipe(SBATCH_MARKER), [
            ("yunet.onnx", engines.MODEL),
            ("/library/photos", self.photos),
            ("/library/scan", out),
        ])
        run = subprocess.run(["bash", "-c", script], cwd=jobs, env=self.env, capture_output=True,
                             text=True, timeout=engines.TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        merge_job = re.fullmatch(r"Submitted batch job (\d+)\n", run.stdout).group(1)
        listed = self.slurm("squeue", "-h", "-r", "-o", "%F %K").split("\n")
        array = {line.split()[0] for line in listed if line and line.split()[1].isdigit()}
        self.assertEqual(len(array), 1, listed)
        array = array.pop()

        # The large share's task, requeued after its first line.
        share = engines.LARGE_SHARE
        task = "{}_{}".format(array, share)
        part = os.path.join(out, "part-{}.jsonl".format(share))
        engines.wait_until(lambda: engines.line_count(part) >= 1, "the first line of " + task,
                           timeout=JOB_TIMEOUT)
        self.slurm("scontrol", "requeue", task)
        engines.wait_until(lambda: self.state_of(task) == "PENDING", task + " pending again")
        before = engines.read_lines(part)
        with open(os.path.join(jobs, "slurm-{}.out".format(task))) as f:
            first_output = f.read()
        self.slurm("scontrol", "update", "JobId=" + task, "StartTime=now")

        # Until everything ended: the part file only ever grows.
        fewest = len(before)
        deadline = time.monotonic() + JOB_TIMEOUT
        while self.slurm("squeue", "-h").strip():
            fewest = min(fewest, engines.line_count(part))
            self.assertLess(time.monotonic(), deadline, self.slurm("squeue"))
            time.sleep(0.02)

        size = len(self.shares[share])
        print("task {}: {} of {} lines before the requeue; its first run said: {}".format(
            task, len(before), size, first_output.strip().replace("\n", " | ")))
        self.assertTrue(1 <= len(before) < size, (len(before), size))
        self.assertIn("glintbox-scan: stopped after {} of {} photos".format(len(before), size),
                      first_output)
        after = engines.read_lines(part)
        self.assertEqual(fewest, len(before))  # never emptied and written again
        self.assertEqual(after[:len(before)], before)
        print("task {}: {} lines after it ran again, the first {} unchanged".format(
            task, len(after), len(before)))

        tasks = {}
        for line in self.slurm("scontrol", "show", "job", "-o", array).splitlines():
            fields = dict(re.findall(r"(\w+)=(\S*)", line))
            tasks[int(fields["ArrayTaskId"])] = (fields["JobState"], fields["ExitCode"],
                                                 int(fields["Restarts"]))
        self.assertEqual(sorted(tasks), list(range(engines.SHARES)))
        for k, (state, exit_code, restarts) in tasks.items():
            self.assertEqual((state, exit_code, restarts),
                             ("COMPLETED", "0:0", 1 if k == share else 0), k)
        shown = self.slurm("scontrol", "show", "job", "-o", merge_job)
        merge = dict(re.findall(r"(\w+)=(\S*)", shown))
        self.assertEqual((merge["JobState"], merge["ExitCode"]), ("COMPLETED", "0:0"))

        for k, paths in self.shares.items():
            lines = engines.read_lines(os.path.join(out, "part-{}.jsonl".format(k)))
            self.assertEqual(sorted(engines.paths_of(lines)), sorted(paths), k)
        print("photos per task:", {k: len(v) for k, v in self.shares.items()})
        merged = engines.sorted_lines(os.path.join(out, "faces.jsonl"))
        self.assertEqual(engines.paths_of(merged),
                         sorted(p for paths in self.shares.values() for p in paths))
        self.assertEqual(merged, self.single)
        print("merged: {} lines, equal to the single scan once sorted".format(len(merged)))


class LeftoversTest(engines.LeftoversTest):
    """SlurmArrayTest killed mid-array (its whole process group, SIGKILL:
    slurmstepd, reparented to init, outlives it), then run to its end (its
    start sweeps what the first left), then interrupted mid-array (Ctrl-C)."""
    KIND = KIND
    RECIPE = "SlurmArrayTest"
    RUNS = ((signal.SIGKILL, True), (None, False), (signal.SIGINT, True))


if __name__ == "__main__":
    engines.main(KIND)
