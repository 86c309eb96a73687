"""examples/passbook.py on the emulated printer: a passbook line printed, the stripe read."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

import pytest

import prtstack

from conftest import SOURCE_DIR, Sim, write_registry

EXAMPLE = SOURCE_DIR / "examples" / "passbook.py"


def run_example(*args: str, namespace: str = "") -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=str(Path(prtstack.__file__).parents[1]))
    if namespace:
        env["PRT_NAMESPACE"] = namespace
    return subprocess.run([sys.executable, str(EXAMPLE), *args], env=env, capture_output=True, text=True)


def test_prints_a_passbook_line_and_reads_the_stripe(sim: Sim) -> None:
    sim.command("stripe ;0421770000=2512?")
    out = run_example("--", "Überweisung Müller", "-250,00", "1.019,55")
    assert out.returncode == 0, out.stderr
    assert "passbook account: '0421770000'" in out.stdout
    assert "7325-3 (0x1C)" in out.stdout
    line = next(line for line in sim.page_text().splitlines() if "Überweisung Müller" in line)
    assert line.split()[-2:] == ["-250,00", "1.019,55"]


@pytest.mark.parametrize(
    "args, text, amounts",
    [
        (("Überweisung Müller", "-250,00", "1.019,55"), "Überweisung Müller", ["-250,00", "1.019,55"]),
        (("Gutschrift", "+100,00", "-19,55", "--printer", "1"), "Gutschrift", ["+100,00", "-19,55"]),
        (("--timeout", "1.5", "Storno", "-5", "-1.000,00"), "Storno", ["-5", "-1.000,00"]),
        (("--timeout-ms", "1500", "Storno", "-5", "--", "-995,00"), "Storno", ["-5", "-995,00"]),
    ],
)
def test_signed_amounts_need_no_double_dash(sim: Sim, args: Tuple[str, ...], text: str, amounts: List[str]) -> None:
    sim.command("stripe ;0421770000=2512?")
    out = run_example(*args)
    assert out.returncode == 0, out.stderr
    line = next(line for line in sim.page_text().splitlines() if text in line)
    assert line.split()[-2:] == amounts


def test_only_the_first_run_since_boot_meets_the_printer_afresh(sim: Sim) -> None:
    # A namespace of these runs alone: no other process keeps the driver's state meanwhile.
    ns = f"pyexample{os.getpid()}"
    said = "the printer was switched off and on"
    runs = []
    for _ in range(3):
        sim.command("stripe ;0421770000=2512?")
        runs.append(run_example("Einzahlung", "100,00", "1.119,55", namespace=ns))
    assert all(r.returncode == 0 for r in runs), [r.stderr for r in runs]
    assert [said in r.stdout for r in runs] == [True, False, False], [r.stdout for r in runs]
    # Switched off and on meanwhile: the next run says so.
    sim.command("power off")
    sim.command("power on")
    sim.command("stripe ;0421770000=2512?")
    after = run_example("Einzahlung", "100,00", "1.219,55", namespace=ns)
    assert after.returncode == 0 and said in after.stdout, after.stdout + after.stderr


def test_exit_status_tells_the_class_of_failure(sim: Sim) -> None:
    sim.command("power off")
    off = run_example("x", "1", "2", "--timeout-ms", "0")
    assert off.returncode == 4 and "Communication error" in off.stderr
    sim.command("power on")
    write_registry({1: sim.address, 2: "127.0.0.1:1"})
    busy = run_example("x", "1", "2", "--printer", "2")
    assert busy.returncode == 3 and "PRT_ALREADY_OPEN" in busy.stderr
    assert "connection refused by 127.0.0.1:1" in busy.stderr
    misread = run_example("x", "1", "2")  # the emulator's stripe has no ISO track
    assert misread.returncode == 7 and "misread stripe" in misread.stderr, misread.stderr
    sim.command("stripe ;0421770000=2512?")
    text = run_example("Preis 5 €", "1", "2")
    assert text.returncode == 2 and "U+20AC" in text.stderr
