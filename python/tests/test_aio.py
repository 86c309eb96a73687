"""The asyncio forms: the calls run in worker threads while the event loop goes on."""

from __future__ import annotations

import asyncio
import threading
import time
from typing import List

import pytest

import prtstack
import prtstack.aio
from prtstack import Answer, Buttons, Prompt

from conftest import Sim, SimFactory


def test_printer_calls_as_coroutines(sim: Sim) -> None:
    async def main() -> None:
        async with prtstack.aio.AsyncPrinter(1, timeout_ms=2000) as printer:
            async with printer.transaction() as t:
                assert isinstance(t, prtstack.aio.AsyncTransaction)
                assert t.printer_reset and t.active and not t.background
                await printer.print_text("Grüße aus Zürich\r\n", code_page=850)
                assert await printer.code_page() == prtstack.CodePage.CP850
                sim.command("stripe ;0421770000=2512?")
                stripe = await printer.read_stripe()
                assert stripe.track(2) is not None and stripe.track(2).fields == ("0421770000", "2512")
                line = await printer.read_micr()
                assert (line.routing, line.account) == ("123456789", "0421")
                await printer.status()
                sim.command("key start1")
                status = await printer.status(timeout_ms=2000)
                assert status is not None and status.keys == prtstack.PrintEvent.START1_KEY
            assert not t.active
            info = await printer.info()
            assert info.model is prtstack.PrinterModel.MODEL_7325_3
        assert not printer.is_open

    asyncio.run(main())
    assert "Grüße aus Zürich" in sim.page_text()


def test_failures_raise_from_the_coroutine(sim: Sim) -> None:
    async def main() -> None:
        printer = await prtstack.aio.open(1)
        try:
            with pytest.raises(prtstack.RefusedError):
                await printer.write(b"no transaction")
            t = await printer.transaction()
            assert isinstance(t, prtstack.aio.AsyncTransaction) and t.active
            sim.command("completion status 00 02")
            with pytest.raises(prtstack.PrinterStatusError) as info:
                await printer.write(b"x")
            assert info.value.status is not None and info.value.status.has_error
            await t.end()
            assert not t.active
        finally:
            await printer.close()

    asyncio.run(main())


def test_the_loop_runs_while_a_page_prints(make_sim: SimFactory) -> None:
    make_sim("--rate", "4000", "--buffer", "256")
    ticks: List[float] = []

    async def ticker(stop: asyncio.Event) -> None:
        while not stop.is_set():
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def main() -> None:
        stop = asyncio.Event()
        task = asyncio.create_task(ticker(stop))
        async with prtstack.aio.AsyncPrinter(1) as printer, printer.transaction():
            begin = time.monotonic()
            await printer.write(b"w" * 4000)  # about a second
            end = time.monotonic()
        stop.set()
        await task
        assert len([t for t in ticks if begin < t < end]) > 20

    asyncio.run(main())


def test_document_with_a_coroutine_prompt_handler(sim: Sim) -> None:
    seen: List[Prompt] = []

    async def ask(prompt: Prompt) -> Answer:
        seen.append(prompt)
        await asyncio.sleep(0.01)  # as a user interface would, on the loop
        sim.command("insert")
        return Answer.OK

    async def main() -> None:
        async with prtstack.aio.AsyncDocument("Passbook 0421", prompt=ask) as doc:
            await doc.print(b"\x1b@\x1bCASYNC PASSBOOK LINE\r\n\x0c")

    asyncio.run(main())
    assert [p.buttons for p in seen] == [Buttons.OK_CANCEL]
    assert "ASYNC PASSBOOK LINE" in sim.page_text()


def test_a_canceled_status_wait_ends_and_close_does_not_wait_for_the_printer(sim: Sim) -> None:
    # The printer reports nothing, ever: only the cancel ends the wait.
    async def main() -> None:
        printer = await prtstack.aio.open(1)
        try:
            async with printer.transaction():
                await printer.status()
                started = time.monotonic()
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(printer.status(timeout=None), 1)
                # wait_for returns once the canceled call has ended (a deadlock guard, not
                # a measure of speed).
                assert time.monotonic() - started < 30
            closing = asyncio.ensure_future(printer.close())
            done, _ = await asyncio.wait([closing], timeout=30)
            if closing not in done:
                sim.command("key start1")  # lets the abandoned driver call return
                await closing
                pytest.fail("close() waited for the abandoned status call")
            assert not printer.is_open
        finally:
            await printer.close()

    asyncio.run(main())


def test_a_status_the_canceled_call_took_goes_to_the_next_caller(sim: Sim) -> None:
    async def main() -> None:
        async with prtstack.aio.AsyncPrinter(1) as printer, printer.transaction():
            await printer.status()
            # The printer answers each poll 250 ms late (the driver waits 500 ms for an
            # answer), and the next answer reports the key: the call is canceled while the
            # poll that takes the status is on the line.
            sim.command("delay 250")
            sim.command("key start1")
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(printer.status(timeout=None), 0.05)
            sim.command("delay 0")
            status = await printer.status()
            assert status is not None and status.keys == prtstack.PrintEvent.START1_KEY
            assert await printer.status() is None  # delivered once

    asyncio.run(main())


def test_a_canceled_open_of_a_busy_printer_leaves_it_closed(sim: Sim) -> None:
    holder = prtstack.Printer(1)
    letting_go = threading.Timer(2.0, holder.close)
    letting_go.start()

    async def main() -> prtstack.aio.AsyncPrinter:
        printer = prtstack.aio.AsyncPrinter(1, timeout=None)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(printer.open(), 0.5)
        return printer

    printer = asyncio.run(main())
    letting_go.join()
    # Nothing went on opening the printer for the canceled open: the port is free.
    assert not printer.is_open
    with prtstack.Printer(1) as again:
        assert again.is_open
