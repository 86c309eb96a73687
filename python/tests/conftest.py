"""The emulated printer for the tests: prtsim on a loopback port, in a driver namespace of
this test process's own, with a registry that names it as printer 1.

The driver takes its namespace and directories when libprtlink.so is loaded, which
prtstack does at its first call; so they are set here, before any test runs.

Where things are: PRTSTACK_BUILD_DIR (default: build-release beside python/) gives the
libraries (prtapi/, kvr8260/) and prtsim (emulator/prtsim), unless PRTSTACK_LIBRARY_PATH
and PRTSIM name them.
"""

from __future__ import annotations

import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import IO, Callable, Dict, Iterator, List, Optional

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("PRTSTACK_BUILD_DIR", SOURCE_DIR / "build-release")).resolve()

os.environ.setdefault("PRTSTACK_LIBRARY_PATH", f"{BUILD_DIR / 'prtapi'}:{BUILD_DIR / 'kvr8260'}:{BUILD_DIR / 'prtsvc'}")
PRTSIM = os.environ.get("PRTSIM", str(BUILD_DIR / "emulator" / "prtsim"))


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


# One directory per test process. The driver may still make its runtime directory while the
# process ends, after any cleanup of ours: what earlier processes left is removed here.
RUNS = Path(tempfile.gettempdir()) / f"prtstack-pytest-{os.getuid()}"
RUNS.mkdir(mode=0o700, exist_ok=True)
for old in RUNS.iterdir():
    if old.name.isdigit() and not _alive(int(old.name)):
        shutil.rmtree(old, ignore_errors=True)
WORK = RUNS / str(os.getpid())
shutil.rmtree(WORK, ignore_errors=True)
CONFIG_DIR = WORK / "cfg"
CONFIG_DIR.mkdir(parents=True)
(WORK / "run").mkdir()
os.environ["PRT_NAMESPACE"] = f"py{os.getpid()}"
os.environ["PRT_RUNTIME_DIR"] = str(WORK / "run")
os.environ["PRT_STATE_DIR"] = str(WORK / "state")
os.environ["PRT_CONFIG_DIR"] = str(CONFIG_DIR)
# No test may end up asking the terminal: without a Python handler, prompts go to a
# program that answers nothing, which ends them.
os.environ["KVR8260_PROMPT"] = "false"
for data in (SOURCE_DIR / "data").iterdir():
    if data.suffix.upper() in (".DCP", ".PCH"):
        shutil.copy(data, CONFIG_DIR / data.name)

import prtstack  # noqa: E402  (after the environment it loads the driver with)


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    shutil.rmtree(WORK, ignore_errors=True)


def write_registry(printers: Dict[int, str], *, cts_line: int = 2) -> None:
    """registry.reg with each printer ID on COM<id>, served at its address (HOST:PORT).

    CTS mode 2 (RTS held on): the emulator then answers at once, where the byte-paced
    handshake of mode 1 costs tens of milliseconds a frame. The mode is fixed at the
    process's first open.
    """
    text = (
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n"
        f'"CTS_Line"=dword:{cts_line:08x}\r\n\r\n'
    )
    for n in printers:
        text += (
            f"[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_{n}]\r\n"
            f'"ComPort"=dword:{n:08x}\r\n"BaudRate"=dword:00002580\r\n\r\n'
        )
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n"
    for n, address in printers.items():
        text += f'"COM{n}"="rfc2217://{address}"\r\n'
    (CONFIG_DIR / "registry.reg").write_text(text)


class Sim:
    """One prtsim process: its address, and its command language on standard input."""

    _MARK = "zz-end-of-reply"

    def __init__(self, *options: str, program: str = PRTSIM) -> None:
        self.print_log = WORK / f"print-{time.monotonic_ns()}.log"
        self.proc = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0", "--print-log", str(self.print_log), *options],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._lock = threading.Lock()
        assert self.proc.stdout is not None
        threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True).start()
        first = self._next(10.0)
        if first is None or not first.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"prtsim did not start: {first!r}")
        self.address = first.split()[-1]

    def _read(self, out: IO[str]) -> None:
        for line in out:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next(self, limit: float) -> Optional[str]:
        try:
            return self._lines.get(timeout=limit)
        except queue.Empty:
            return None

    def command(self, line: str, limit: float = 10.0) -> List[str]:
        """The reply to one command, line by line."""
        with self._lock:
            assert self.proc.stdin is not None
            self.proc.stdin.write(f"{line}\n{self._MARK}\n")
            self.proc.stdin.flush()
            out: List[str] = []
            deadline = time.monotonic() + limit
            while True:
                got = self._next(max(0.0, deadline - time.monotonic()))
                if got is None:
                    raise RuntimeError(f"prtsim gave no full reply to {line!r}: {out}")
                if self._MARK in got:
                    return out
                out.append(got)

    def page_text(self) -> str:
        """Everything printed so far, as the printer's pages show it."""
        return "\n".join(self.command("page"))

    def stats(self) -> Dict[str, str]:
        """The printer's counters ('stats'): "polls unit1=3 unit2=0 ... printed=0 power=on"."""
        return dict(word.split("=", 1) for word in " ".join(self.command("stats")).split() if "=" in word)

    def wait_until(self, pred: Callable[[Dict[str, str]], bool], limit: float = 10.0) -> bool:
        """Whether `pred` of the counters holds within `limit` seconds (looked at every 5 ms)."""
        deadline = time.monotonic() + limit
        while not pred(self.stats()):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)
        return True

    def printed_bytes(self) -> bytes:
        """The bytes the print unit took, commands included."""
        return self.print_log.read_bytes()

    def stop(self) -> None:
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


SimFactory = Callable[..., Sim]


@pytest.fixture
def make_sim() -> Iterator[SimFactory]:
    """Starts emulated printers with the given prtsim options; the last becomes printer 1."""
    sims: List[Sim] = []

    def start(*options: str) -> Sim:
        sim = Sim(*options)
        sims.append(sim)
        write_registry({1: sim.address})
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(make_sim: SimFactory) -> Sim:
    """An emulated printer just switched on (model 1C with a REMS unit), as printer 1."""
    return make_sim("--stripe", "STRIPE 0421", "--micr", "T123456789T 0421")


@pytest.fixture
def printer(sim: Sim) -> Iterator[prtstack.Printer]:
    """Printer 1 opened on ``sim``, closed after the test."""
    p = prtstack.Printer(1, timeout_ms=2000)
    yield p
    p.close()
