"""Status events: the route's changes from statuses made here, and the watcher against the
emulated printer (a power cycle, paper in and out, the cover, a concurrent write: every
status once to the application and every change once to the listeners)."""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Callable, List, Optional, Sequence, Tuple, Union

import pytest

import prtstack
import prtstack.aio
from prtstack import StatusRecord, StatusUpdate, StatusUpdateEvent, Unit
from prtstack.events import StatusRoute

from conftest import Sim, SimFactory

S = StatusUpdate


def rec(exception_word: int, unit: Unit = Unit.PRINT) -> StatusRecord:
    return StatusRecord(unit, exception_word, 0, 0)


POR, INSERTED, NO_DOC, COVER, KEY = 0x0080, 0x0008, 0x4000, 0x0001, 0x0020

# What the package took, in order: a record, a completion code, or ("printed", 0) for a print
# the printer completed.
Taken = Union[StatusRecord, int, Tuple[str, int]]

ROUTE_CASES: List[Tuple[str, Sequence[Taken], List[StatusUpdate]]] = [
    ("first meeting after the open is no event", [1299, rec(POR), 1291], []),
    ("off, then on", [0, 1286, 1286, 1299, rec(POR), 1291], [S.POWER_OFF, S.POWER_ONLINE]),
    ("off, then an answer without a reset", [0, 1293, 1291], [S.POWER_OFF, S.POWER_ONLINE]),
    ("a reset whose off nobody saw", [0, rec(POR), 1291], [S.POWER_OFF, S.POWER_ONLINE]),
    ("two resets", [0, 1299, 1291, 1299, rec(POR | INSERTED)],
     [S.POWER_OFF, S.POWER_ONLINE, S.POWER_OFF, S.POWER_ONLINE, S.PAPER_IN]),
    ("a reset told by the status a start reports", [0, 1286, 1288, rec(POR)], [S.POWER_OFF, S.POWER_ONLINE]),
    ("paper once each", [rec(INSERTED), rec(INSERTED), rec(NO_DOC), rec(NO_DOC), rec(INSERTED)],
     [S.PAPER_IN, S.PAPER_OUT, S.PAPER_IN]),
    ("cover closed by a completed print", [rec(COVER), rec(COVER), ("printed", 0)], [S.COVER_OPEN, S.COVER_OK]),
    ("cover closed by another status", [rec(COVER), rec(KEY)], [S.COVER_OPEN, S.COVER_OK]),
    ("a poll with nothing to tell closes no cover", [rec(COVER), 1291, 0], [S.COVER_OPEN]),
    ("one record, two changes", [rec(INSERTED | COVER)], [S.PAPER_IN, S.COVER_OPEN]),
    ("the REMS unit tells no paper", [rec(INSERTED, Unit.REMS)], []),
    ("a refused call tells nothing of the printer", [0, 1286, 1294, 1282, 1289], [S.POWER_OFF]),
]


@pytest.mark.parametrize("name, taken, expected", ROUTE_CASES, ids=[c[0] for c in ROUTE_CASES])
def test_route_turns_changes_into_events(name: str, taken: Sequence[Taken], expected: List[StatusUpdate]) -> None:
    route = StatusRoute(1)
    got: List[StatusUpdate] = []
    route.subscribe(lambda e: None, 1.0, lambda: threading.Thread())  # a listener, no watcher
    for item in taken:
        if isinstance(item, StatusRecord):
            route.took(item)
        elif isinstance(item, tuple):
            route.code(item[1], printed=True)
        else:
            route.code(item)
    for subscription in route._subscribers:
        got.extend(e.status for e in subscription.waiting)
    assert got == expected


def test_route_keeps_what_the_watcher_took_for_the_next_status_call() -> None:
    route = StatusRoute(1)
    route.took(rec(INSERTED), hold=True)
    route.took(rec(KEY))  # given to a caller already
    route.took(rec(NO_DOC), hold=True)
    route.took(rec(0x0100, Unit.REMS), hold=True)
    assert route.held(Unit.PRINT) == rec(INSERTED)
    assert route.held(Unit.PRINT) == rec(NO_DOC)
    assert route.held(Unit.PRINT) is None
    assert route.held(Unit.REMS) == rec(0x0100, Unit.REMS)


# --- against the emulated printer ----------------------------------------------------------------


class Listener:
    """Collects events; waits for them with a deadline."""

    def __init__(self) -> None:
        self.events: List[StatusUpdateEvent] = []
        self.threads: List[str] = []
        self._cond = threading.Condition()

    def __call__(self, event: StatusUpdateEvent) -> None:
        with self._cond:
            self.events.append(event)
            self.threads.append(threading.current_thread().name)
            self._cond.notify_all()

    def kinds(self) -> List[StatusUpdate]:
        with self._cond:
            return [e.status for e in self.events]

    def wait_for(self, count: int, limit: float = 15.0) -> List[StatusUpdate]:
        deadline = time.monotonic() + limit
        with self._cond:
            while len(self.events) < count and time.monotonic() < deadline:
                self._cond.wait(deadline - time.monotonic())
        return self.kinds()


def settle(printer: prtstack.Printer, polls: int = 5) -> None:
    """Lets the watcher poll a few more times (each poll is a transaction start on the line)."""
    time.sleep(0.05 * polls)


def meet(printer: prtstack.Printer) -> None:
    """The printer just switched on, met afresh by a transaction of the test's own before a
    watcher polls it.

    The first start after the power-on reset sends the fonts and the code page again. A sheet
    the printer reports while that code-page select waits for its completion is merged into
    the reset's record, and the select's completion, which comes after it, is the next status
    answer that start takes: the driver keeps one record, so the sheet is gone (the printer
    reports it once). A sheet inserted while the watcher's first start runs is then never an
    event; one inserted after it always is.
    """
    printer.transaction().end()


def test_power_cycle_reported_once(printer: prtstack.Printer, sim: Sim) -> None:
    listener = Listener()
    with printer.on_status(listener, interval=0.05):
        settle(printer)
        assert listener.kinds() == []  # the printer met afresh is no event
        sim.command("power off")
        assert listener.wait_for(1) == [S.POWER_OFF]
        settle(printer)
        sim.command("power on")
        assert listener.wait_for(2) == [S.POWER_OFF, S.POWER_ONLINE]
        settle(printer, 10)
    assert listener.kinds() == [S.POWER_OFF, S.POWER_ONLINE]
    assert listener.events[0].code == prtstack.CompletionCode.COMM_ERROR
    assert all(name.startswith("prtstack-watch") for name in listener.threads)
    # The watcher's transactions are over: the application starts one at once.
    with printer.transaction() as t:
        assert t.active


def test_paper_and_cover_reported_once_each(printer: prtstack.Printer, sim: Sim) -> None:
    meet(printer)
    listener = Listener()
    with printer.on_status(listener, interval=0.05):
        steps = [
            ("insert", [S.PAPER_IN]),
            ("remove", [S.PAPER_OUT]),
            ("nodoc", []),  # still out: no second event
            ("key cover", [S.COVER_OPEN]),
            ("insert", [S.COVER_OK, S.PAPER_IN]),
        ]
        expected: List[StatusUpdate] = []
        for command, changes in steps:
            sim.command(command)
            expected += changes
            assert listener.wait_for(len(expected)) == expected, command
            settle(printer)
        assert listener.kinds() == expected
        assert [e.record.exception_word & (INSERTED | NO_DOC) if e.record else None for e in listener.events[:2]] == [
            INSERTED,
            NO_DOC,
        ]


def test_statuses_the_watcher_took_reach_the_application(printer: prtstack.Printer, sim: Sim) -> None:
    meet(printer)
    listener = Listener()
    with printer.on_status(listener, interval=0.05):
        settle(printer)
        sim.command("insert")
        sim.command("key start1")
        listener.wait_for(1)
        settle(printer)
        with printer.transaction():
            taken = []
            while (status := printer.status()) is not None:
                taken.append(status.exception_word)
    # The two statuses, in the printer's order.
    assert taken == [INSERTED, KEY]


def test_an_error_the_watcher_took_reaches_the_application(printer: prtstack.Printer, sim: Sim) -> None:
    # An error status fails the watcher's transaction start or its poll (1287): the record
    # waits in the driver all the same, and the end of the transaction clears it.
    meet(printer)
    with printer.on_status(Listener(), interval=0.05):
        settle(printer)
        polls = int(sim.stats()["unit1"])
        sim.command("status prt 00 02")
        assert sim.wait_until(lambda stats: int(stats["unit1"]) >= polls + 3)
        with printer.transaction():  # once the watcher's poll has ended
            status = printer.status()
    assert status is not None and status.error_word != 0, status


def test_concurrent_writes_every_status_once(make_sim: SimFactory) -> None:
    # A slow print unit, so that the statuses come while the writes are on the line.
    sim = make_sim("--rate", "20000")
    commands = ["insert", "remove"] * 4
    with prtstack.Printer(1, timeout_ms=2000) as printer:
        printer.transaction().end()  # the printer met afresh
        listener = Listener()
        taken: List[int] = []
        done = threading.Event()

        failures: List[BaseException] = []

        def application() -> None:
            try:
                work()
            except BaseException as e:  # the watcher's polls must never make it fail
                failures.append(e)

        def work() -> None:
            # In a transaction for a while, then out of it (the watcher polls), and again.
            while not done.is_set():
                with printer.transaction() as t:
                    if t.status is not None:  # the start may report one as well
                        taken.append(t.status.exception_word)
                    for _ in range(3):
                        try:
                            printer.write(b"x" * 200 + b"\r\n")
                        except prtstack.PrinterStatusError as e:
                            if e.status is not None:
                                taken.append(e.status.exception_word)
                    while (status := printer.status()) is not None:
                        taken.append(status.exception_word)
                time.sleep(0.05)

        with printer.on_status(listener, interval=0.02):
            worker = threading.Thread(target=application)
            worker.start()
            for n, command in enumerate(commands, 1):
                sim.command(command)
                assert len(listener.wait_for(n)) == n, (command, listener.kinds(), taken)
            done.set()
            worker.join()
            with printer.transaction() as t:
                if t.status is not None:
                    taken.append(t.status.exception_word)
                while (status := printer.status()) is not None:
                    taken.append(status.exception_word)
            settle(printer)
    assert failures == []
    assert listener.kinds() == [S.PAPER_IN, S.PAPER_OUT] * 4
    # Each status reached the application once: by a write's exception, a transaction start,
    # or a status call (which gives those the watcher took first, in the printer's order).
    paper = [w & (INSERTED | NO_DOC) for w in taken if w & (INSERTED | NO_DOC)]
    assert sorted(paper) == [INSERTED] * 4 + [NO_DOC] * 4, [hex(w) for w in taken]


def test_watch_as_an_async_iterator(sim: Sim) -> None:
    async def main() -> List[StatusUpdate]:
        got: List[StatusUpdate] = []
        async with prtstack.aio.AsyncPrinter(1, timeout_ms=2000) as printer:
            async with printer.transaction():
                pass  # the printer met afresh

            async def clerk() -> None:
                # The sheet comes once the watch polls the printer, and the power goes once
                # the watch has told of the sheet (main's time limit bounds both waits).
                polls = int(sim.stats()["unit1"])
                while int(sim.stats()["unit1"]) <= polls:
                    await asyncio.sleep(0.01)
                sim.command("insert")
                while S.PAPER_IN not in got:
                    await asyncio.sleep(0.01)
                sim.command("power off")

            task = asyncio.create_task(clerk())
            async for event in printer.watch(interval=0.05):
                got.append(event.status)
                if event.status is S.POWER_OFF:
                    break
            await task
            sim.command("power on")
            # Closing the printer ends the iteration.
            closer: Optional["asyncio.Task[None]"] = None
            async for event in printer.watch(interval=0.05):
                got.append(event.status)
                if event.status is S.POWER_ONLINE:
                    closer = asyncio.create_task(printer.close())
            assert closer is not None
            await closer
        return got

    got = asyncio.run(asyncio.wait_for(main(), 30))
    assert got == [S.PAPER_IN, S.POWER_OFF, S.POWER_ONLINE]


def test_listener_failures_and_arguments(printer: prtstack.Printer, sim: Sim) -> None:
    def broken(event: StatusUpdateEvent) -> None:
        raise RuntimeError("the listener's own fault")

    listener = Listener()
    for interval in (0, -1, float("inf"), float("nan")):
        with pytest.raises(ValueError):
            printer.on_status(listener, interval=interval)
    meet(printer)
    with printer.on_status(broken, interval=0.05), printer.on_status(listener, interval=0.05):
        sim.command("insert")
        assert listener.wait_for(1) == [S.PAPER_IN]
    printer.close()
    with pytest.raises(prtstack.PrinterClosedError):
        printer.on_status(listener)
