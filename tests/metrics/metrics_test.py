#!/usr/bin/env python3
"""prtctl metrics on the emulated printer: the output passes Prometheus's checker in each
state the printer can show, node_exporter's textfile collector serves what the timer's
command wrote, and the counters outlive the processes that made them."""
import fcntl
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PRTCTL = os.environ["PRTCTL"]
PRTSIM = os.environ["PRTSIM"]
DRVCHILD = os.environ["DRVCHILD"]
PROMTOOL = os.environ["PROMTOOL"]
NODE_EXPORTER = os.environ["NODE_EXPORTER"]
RULES = os.environ["RULES"]


def sample(text, name, **labels):
    """The value of the sample `name` whose labels include `labels`; None when absent."""
    for line in text.splitlines():
        m = re.match(r"^([a-zA-Z_:][\w:]*)\{(.*)\} (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        got = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        if all(got.get(k) == v for k, v in labels.items()):
            return float(m.group(3))
    return None


class Printer:
    """prtsim on a loopback port, named printer 1 in a namespace and directories of its own."""

    def __init__(self, tmp):
        self.proc = subprocess.Popen([PRTSIM, "--listen", "127.0.0.1:0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        port = self.proc.stdout.readline().strip().rsplit(":", 1)[1]
        cfg = os.path.join(tmp, "cfg")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "registry.reg"), "w", newline="\r\n") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n\"CTS_Line\"=dword:00000001\n\n"
                    "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\n"
                    "\"ComPort\"=dword:00000001\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n"
                    f"\"COM1\"=\"rfc2217://127.0.0.1:{port}\"\n")
        self.env = dict(os.environ, PRT_NAMESPACE=f"metrics{os.getpid()}_{id(self)}",
                        PRT_CONFIG_DIR=cfg, PRT_RUNTIME_DIR=os.path.join(tmp, "run"),
                        PRT_STATE_DIR=os.path.join(tmp, "state"))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def metrics(self, *args):
        r = subprocess.run([PRTCTL, "metrics", *args], env=self.env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"prtctl metrics exited {r.returncode}: {r.stderr}")
        return r.stdout

    def holder(self):
        """A process that keeps the driver loaded (as an application or kvrmon does)."""
        return subprocess.Popen([DRVCHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=self.env)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def call(child, line):
    child.stdin.write(line + "\n")
    child.stdin.flush()
    return child.stdout.readline().strip()


def promtool_check(text):
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.printer = Printer(self.tmp)
        self.children = []

    def tearDown(self):
        for c in self.children:
            c.stdin.close()
            c.wait(timeout=30)
            c.stdout.close()
        self.printer.close()
        self.tmpdir.cleanup()

    def test_each_state_passes_promtool_with_its_values(self):
        p = self.printer
        holder = p.holder()
        self.children.append(holder)
        # The first query of a driver instance resets the link; the states come after it.
        self.assertEqual(sample(p.metrics(), "prtlink_printer_up", printer="1"), 1)
        cases = [
            # (name, printer commands, samples expected)
            ("ready", [], {("prtlink_printer_up", ()): 1, ("prtlink_printer_busy", ()): 0}),
            ("paper out", ["nodoc"],
             {("prtlink_printer_up", ()): 1,
              ("prtlink_printer_status_flag", (("flag", "no-document"),)): 1}),
            ("cover open", ["key cover"],
             {("prtlink_printer_status_flag", (("flag", "stop-or-cover"),)): 1,
              ("prtlink_printer_status_flag", (("flag", "no-document"),)): None}),
            ("switched off", ["power off"],
             {("prtlink_printer_up", ()): 0, ("prtlink_printer_last_code", ()): 1286,
              ("prtlink_completions_total", (("class", "communication"),)): 1}),
        ]
        for name, commands, expected in cases:
            with self.subTest(state=name):
                for c in commands:
                    self.assertEqual(p.command(c), "ok")
                text = p.metrics()
                rc, out = promtool_check(text)
                self.assertEqual(rc, 0, f"{name}: {out}\n{text}")
                for (metric, labels), value in expected.items():
                    self.assertEqual(sample(text, metric, printer="1", **dict(labels)), value,
                                     f"{name}: {metric}{labels}\n{text}")
        p.command("power on")
        p.metrics()
        # Busy: another process has printer 1 open; the query must not open it.
        self.assertTrue(call(holder, "open 1 0").startswith("0 "))
        frames_before = sim_polls(p)
        text = p.metrics()
        rc, out = promtool_check(text)
        self.assertEqual(rc, 0, out)
        self.assertEqual(sample(text, "prtlink_printer_busy", printer="1"), 1, text)
        self.assertIsNone(sample(text, "prtlink_printer_up", printer="1"), text)
        self.assertEqual(sample(text, "prtlink_printer_info", printer="1", model="0x1C"), 1, text)
        self.assertEqual(sim_polls(p), frames_before, "the busy printer was queried")

    def test_node_exporter_serves_the_textfile_and_counters_outlive_processes(self):
        p = self.printer
        textdir = os.path.join(self.tmp, "textfile")
        os.makedirs(textdir)
        port = free_port()
        exporter = subprocess.Popen(
            [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={textdir}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Two separate runs of the timer's command, the printer power-cycled between.
            p.metrics("--textfile", textdir)
            first = scrape(port)
            self.assertEqual(sample(first, "prtlink_printer_up", printer="1"), 1, first)
            before = sample(first, "prtlink_power_on_resets_total", printer="1")
            self.assertEqual(before, 1, first)
            p.command("power cycle")
            p.metrics("--textfile", textdir)
            second = scrape(port)
            self.assertEqual(sample(second, "prtlink_power_on_resets_total", printer="1"), 2,
                             second)
            self.assertGreater(
                sample(second, "prtlink_last_power_on_reset_timestamp_seconds", printer="1"), 0)
            self.assertEqual(os.listdir(textdir), ["prtlink.prom"])  # no temporary left
        finally:
            exporter.terminate()
            exporter.wait(timeout=30)

    def test_textfile_directory_given_as_a_symbolic_link_is_refused(self):
        p = self.printer
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        link = os.path.join(self.tmp, "textfile")
        os.symlink(elsewhere, link)
        r = subprocess.run([PRTCTL, "metrics", "--textfile", link], env=p.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("is a symbolic link", r.stderr)
        self.assertEqual(os.listdir(elsewhere), [], "written through the link")
        # The directory itself is taken, and holds nothing but the file afterwards.
        p.metrics("--textfile", elsewhere)
        self.assertEqual(os.listdir(elsewhere), ["prtlink.prom"])

    def test_a_stopped_holder_of_the_open_lock_holds_nothing_up(self):
        p = self.printer
        p.metrics()  # the driver's state and its open lock exist from here on
        lock = os.path.join(p.env["PRT_STATE_DIR"], p.env["PRT_NAMESPACE"] + ".WPRAM1")
        pid = os.fork()
        if pid == 0:
            try:
                fd = os.open(lock, os.O_RDONLY)
                fcntl.flock(fd, fcntl.LOCK_EX)
                os.kill(os.getpid(), signal.SIGSTOP)
            finally:
                os._exit(0)
        try:
            _, status = os.waitpid(pid, os.WUNTRACED)
            self.assertTrue(os.WIFSTOPPED(status))
            polls = sim_polls(p)
            r = subprocess.run([PRTCTL, "metrics"], env=p.env, capture_output=True, text=True,
                               timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            rc, out = promtool_check(r.stdout)
            self.assertEqual(rc, 0, out)
            self.assertEqual(sample_plain(r.stdout, "prtlink_open_lock_held"), 1, r.stdout)
            self.assertEqual(sample_plain(r.stdout, "prtlink_open_lock_holder_stopped"), 1)
            self.assertIsNone(sample(r.stdout, "prtlink_printer_up", printer="1"), r.stdout)
            self.assertIn(f"process {pid} ", r.stderr)
            self.assertEqual(sim_polls(p), polls, "the printer was queried")
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

    def test_a_stopped_holder_of_the_counters_file_holds_no_query_up(self):
        # A process stopped while it holds the counters file's lock (or a member of the group
        # holding it on purpose): the library's load and the query still go on, the printer
        # is reported, only the counters may be missing.
        p = self.printer
        p.metrics()
        ns = p.env["PRT_NAMESPACE"]
        holder = stopped_lock_holder(os.path.join(p.env["PRT_STATE_DIR"], f"{ns}.prtlink.counters"))
        try:
            r = subprocess.run([PRTCTL, "metrics"], env=p.env, capture_output=True, text=True,
                               timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("prtctl metrics still waits after 10 s behind a stopped holder of the "
                      "counters file")
        finally:
            holder.kill()
            holder.wait(timeout=30)
            holder.stdout.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        rc, out = promtool_check(r.stdout)
        self.assertEqual(rc, 0, out)
        self.assertIsNotNone(sample(r.stdout, "prtlink_printer_busy", printer="1"), r.stdout)

    def test_alerting_rules_pass_promtool(self):
        for args in (["check", "rules", os.path.join(RULES, "prtlink.rules.yml")],
                     ["test", "rules", os.path.join(RULES, "prtlink.rules.test.yml")]):
            r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def sample_plain(text, name):
    """The value of the sample `name` written without labels; None when absent."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def stopped_lock_holder(path):
    """A process that holds an exclusive flock on `path` and is stopped (SIGSTOP)."""
    code = ("import fcntl, os, signal, sys\n"
            "f = open(sys.argv[1], 'rb')\n"
            "fcntl.flock(f, fcntl.LOCK_EX)\n"
            "print('held', flush=True)\n"
            "os.kill(os.getpid(), signal.SIGSTOP)\n"
            "signal.pause()\n")
    proc = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "held"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{proc.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return proc
        time.sleep(0.01)
    raise AssertionError("the lock holder did not stop")


def sim_polls(p):
    """How many frames the emulated printer has answered so far (its 'stats' line)."""
    return int(re.search(r"answers=(\d+)", p.command("stats")).group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    """The exporter's page, once it listens (it is asked again every 20 ms, 30 s at most)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                return r.read().decode()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
