"""Threads: blocking calls let the others run, one Printer shared by several threads, close()
while another thread prints."""

from __future__ import annotations

import threading
import time
from typing import List, Optional

import pytest

import prtstack

from conftest import Sim, SimFactory


def test_a_blocking_call_lets_other_threads_run(make_sim: SimFactory) -> None:
    # A slow print unit: the write blocks in the driver for about a second, while another
    # thread notes the time now and then.
    make_sim("--rate", "4000", "--buffer", "256")
    done = threading.Event()
    seen: List[float] = []

    def tick() -> None:
        while not done.is_set():
            seen.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    with prtstack.Printer(1) as printer, printer.transaction():
        ticker.start()
        begin = time.monotonic()
        printer.write(b"y" * 4000)
        end = time.monotonic()
        done.set()
    ticker.join()
    # Holding the interpreter through the call would leave no tick inside it.
    inside = [t for t in seen if begin + (end - begin) / 4 < t < end - (end - begin) / 4]
    assert len(inside) > 5, (end - begin, len(seen))


def test_two_threads_print_while_a_third_asks_status(make_sim: SimFactory) -> None:
    sim = make_sim("--rate", "20000")
    errors: List[BaseException] = []
    statuses: List[Optional[prtstack.StatusRecord]] = []
    writers_done = threading.Event()
    status_during_writes = 0

    with prtstack.Printer(1) as printer, printer.transaction():
        printer.status()

        def write(tag: str) -> None:
            try:
                for n in range(8):
                    printer.write(f"{tag}-{n:02d} ".encode() + tag.encode() * 300 + b"\r\n")
            except BaseException as e:  # noqa: B036 - reported by the test
                errors.append(e)

        def ask() -> None:
            nonlocal status_during_writes
            try:
                while not writers_done.is_set():
                    statuses.append(printer.status())
                    status_during_writes += not writers_done.is_set()
            except BaseException as e:  # noqa: B036
                errors.append(e)

        threads = [threading.Thread(target=write, args=(t,)) for t in "AB"]
        asker = threading.Thread(target=ask)
        asker.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        writers_done.set()
        asker.join()

    assert errors == []
    assert status_during_writes > 0 and all(s is None or s.unit is prtstack.Unit.PRINT for s in statuses)
    # Each write reached the printer whole: no line carries the other thread's bytes.
    lines = [line for line in sim.page_text().splitlines() if line[:1] in ("A", "B")]
    assert sorted(line[:4] for line in lines) == sorted(f"{t}-{n:02d}" for t in "AB" for n in range(8))
    for line in lines:
        assert line[5:] == line[0] * 300


def test_close_waits_for_a_call_in_progress(make_sim: SimFactory) -> None:
    sim = make_sim("--rate", "4000", "--buffer", "256")
    printer = prtstack.Printer(1)
    printer.transaction()
    result: List[object] = []
    started = threading.Event()

    def write() -> None:
        started.set()
        try:
            result.append(printer.write(b"z" * 3000))
        except BaseException as e:  # noqa: B036
            result.append(e)

    writer = threading.Thread(target=write)
    writer.start()
    started.wait()
    # The write is under way once the printer has taken some of its data (3000 bytes at
    # 4000 a second: most of it is still to come).
    assert sim.wait_until(lambda c: int(c["printed"]) > 0)
    printer.close()  # returns once the write is done
    assert result == [3000]
    writer.join()
    with pytest.raises(prtstack.PrinterClosedError):
        printer.write(b"after close")


def test_close_ends_a_status_wait_of_another_thread(sim: Sim) -> None:
    printer = prtstack.Printer(1)
    printer.transaction()
    printer.status()
    outcome: List[BaseException] = []
    waiting = threading.Event()

    def wait_for_a_status() -> None:
        waiting.set()
        try:
            printer.status(timeout=None)  # the printer reports nothing
        except BaseException as e:  # noqa: B036 - reported by the test
            outcome.append(e)

    polls = int(sim.stats()["unit1"])
    waiter = threading.Thread(target=wait_for_a_status)
    waiter.start()
    waiting.wait()
    # Inside the driver's wait: it polls the printer for the status.
    assert sim.wait_until(lambda c: int(c["unit1"]) >= polls + 2)
    closer = threading.Thread(target=printer.close)
    closer.start()
    closer.join(30)  # a deadlock guard
    if closer.is_alive():
        sim.command("key start1")  # lets the driver call return
        closer.join()
        pytest.fail("close() waited for a status call without end")
    waiter.join()
    assert len(outcome) == 1 and isinstance(outcome[0], prtstack.PrinterClosedError), outcome
    assert not printer.is_open
