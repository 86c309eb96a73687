"""The asyncio two-printer program and the events program of examples/, run against emulated
printers."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import List

import prtstack

from conftest import SOURCE_DIR, SimFactory, write_registry

EXAMPLES = SOURCE_DIR / "examples"


def example_env() -> dict:  # type: ignore[type-arg]
    return dict(os.environ, PYTHONPATH=str(Path(prtstack.__file__).parents[1]))


def run(script: str, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args], env=example_env(), capture_output=True, text=True, timeout=120
    )


def test_two_printers_print_at_once(make_sim: SimFactory) -> None:
    first, second = make_sim(), make_sim()
    write_registry({1: first.address, 2: second.address})
    out = run("two_printers.py", "Kasse 3", "Grüße aus Zürich")
    assert out.returncode == 0, out.stdout + out.stderr
    said = out.stdout.splitlines()
    assert said[0].startswith("printer 1: printed 2 lines on a 7325-3") and said[1].startswith("printer 2: printed")
    for sim in (first, second):
        assert "Grüße aus Zürich" in sim.page_text()


def test_a_switched_off_printer_fails_alone(make_sim: SimFactory) -> None:
    # Printer 1 is slow, printer 2 is off: 2's failure does not wait for 1, 1 prints.
    slow, off = make_sim("--rate", "2000"), make_sim()
    write_registry({1: slow.address, 2: off.address})
    off.command("power off")
    out = run("two_printers.py", "x" * 60, "y" * 60, "z" * 60)
    assert out.returncode == 1, out.stdout + out.stderr
    said = out.stdout.splitlines()
    assert said[0].startswith("printer 1: printed 3 lines")
    assert said[1].startswith("printer 2: failed:") and "Communication error" in said[1]
    assert "z" * 60 in slow.page_text()
    refused = run("two_printers.py", "5 €")
    assert refused.returncode == 2 and "U+20AC" in refused.stderr


def test_events_program_tells_each_change(make_sim: SimFactory) -> None:
    sim = make_sim()
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "status_events.py"), "--count", "6", "--seconds", "60", "--interval", "0.05"],
        env=example_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines: List[str] = []
    arrived = threading.Condition()

    def read() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            with arrived:
                lines.append(line.rstrip("\n"))
                arrived.notify_all()

    def wait_for(count: int) -> None:
        deadline = time.monotonic() + 30
        with arrived:
            while len(lines) < count and time.monotonic() < deadline:
                arrived.wait(deadline - time.monotonic())
        assert len(lines) >= count, lines

    reader = threading.Thread(target=read)
    reader.start()
    try:
        wait_for(1)
        assert lines[0] == "watching printer 1"
        # Each change once; the cover's closing comes with the first status after it,
        # here the switched-on printer's.
        steps = [("insert", 1), ("remove", 1), ("key cover", 1), ("power off", 1), ("power on", 2)]
        expected = 1
        for command, changes in steps:
            expected += changes
            sim.command(command)
            wait_for(expected)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join()
    kinds = [line.split()[1].rstrip(":") for line in lines[1:]]
    assert kinds == ["PAPER_IN", "PAPER_OUT", "COVER_OPEN", "POWER_OFF", "POWER_ONLINE", "COVER_OK"]
    assert "insert the passbook" in lines[2] and "switch it on" in lines[4]
