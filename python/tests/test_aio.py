"""The asyncio forms: the calls run in worker threads while the event loop goes on."""

from __future__ import annotations

import asyncio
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
                assert t.printer_reset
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
            sim.command("completion status 00 02")
            with pytest.raises(prtstack.PrinterStatusError) as info:
                await printer.write(b"x")
            assert info.value.status is not None and info.value.status.has_error
            t.end()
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
