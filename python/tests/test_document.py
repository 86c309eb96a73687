"""Whole documents through prtstack.Document (libKVR8260.so), with prompts served by Python."""

from __future__ import annotations

import io
import threading
from typing import Callable, List

import pytest

import prtstack
from prtstack import Answer, Buttons, Icon, Prompt

from conftest import Sim

ESC = b"\x1b"
CAPTION = "KVR 73x5 Printer Driver"


class Clerk:
    """A prompt handler that records the prompts and answers as ``answer`` says."""

    def __init__(self, answer: Callable[[Prompt], Answer]) -> None:
        self.prompts: List[Prompt] = []
        self.threads: List[int] = []
        self._answer = answer

    def __call__(self, prompt: Prompt) -> Answer:
        self.prompts.append(prompt)
        self.threads.append(threading.get_ident())
        return self._answer(prompt)

    def asked(self, caption: str = CAPTION) -> List[Prompt]:
        return [p for p in self.prompts if p.caption == caption]


def test_paper_prompt_served_by_a_python_callable(sim: Sim) -> None:
    def insert_sheet(prompt: Prompt) -> Answer:
        sim.command("insert")
        return Answer.OK

    clerk = Clerk(insert_sheet)
    stream = ESC + b"@" + ESC + b"C" + b"Passbook 0421\r\nBalance      1.019,55\r\n\x0c"
    with prtstack.Document("Passbook 0421", prompt=clerk) as doc:
        doc.print(stream)
    paper = clerk.asked()
    assert paper, clerk.prompts
    assert paper[0].buttons is Buttons.OK_CANCEL and paper[0].icon is Icon.EXCLAMATION
    assert "Please insert paper" in paper[0].text and paper[0].plain_text.endswith("Printing page #1")
    assert set(clerk.threads) == {threading.get_ident()}  # asked on the thread that printed
    assert not doc.active
    page = sim.page_text()
    assert "Passbook 0421" in page and "Balance      1.019,55" in page


def test_stream_from_a_binary_file_in_several_blocks(sim: Sim) -> None:
    sim.command("insert")
    lines = b"".join(b"line %05d of a long statement\r\n" % n for n in range(1500))  # 48000 bytes
    with prtstack.Document("Statement", prompt=Clerk(lambda p: p.ending_answer)) as doc:
        doc.print(io.BytesIO(ESC + b"@" + lines))
        doc.print(memoryview(b"LAST LINE\r\n\x0c"))
    page = sim.page_text()
    assert "line 01499 of a long statement" in page and "LAST LINE" in page


@pytest.mark.parametrize("answer, goes_on", [(Answer.YES, True), (Answer.NO, False)])
def test_status_prompt_answer_decides(sim: Sim, answer: Answer, goes_on: bool) -> None:
    def clerk_answers(prompt: Prompt) -> Answer:
        if prompt.buttons is Buttons.OK_CANCEL:  # the paper prompt
            sim.command("insert")
            sim.command("completion status 20")  # the first page's write completes with Start 1
            return Answer.OK
        return answer

    clerk = Clerk(clerk_answers)
    stream = ESC + b"@" + ESC + b"C" + b"FIRST PAGE\r\n\x0c" + b"SECOND PAGE\r\n\x0c"
    doc = prtstack.Document("Two pages", prompt=clerk)
    doc.print(stream)
    if goes_on:
        doc.end()
    else:
        with pytest.raises(prtstack.DocumentError) as info:
            doc.end()
        assert info.value.prompt is not None and "Start 1 key was pressed!" in info.value.prompt.text
        assert "Start 1 key was pressed!" in str(info.value) and "answered NO" in str(info.value)
    asked = clerk.asked()
    assert [p.buttons for p in asked] == [Buttons.OK_CANCEL, Buttons.YES_NO]
    assert asked[1].plain_text == "Start 1 key was pressed!\n\nContinue printing?"
    assert ("SECOND PAGE" in sim.page_text()) is goes_on
    prtstack.Printer(1).close()  # the document closed the printer either way


def test_a_cover_opened_during_a_document_reaches_python_with_its_reason(sim: Sim) -> None:
    def clerk_answers(prompt: Prompt) -> Answer:
        if prompt.buttons is Buttons.OK_CANCEL:  # the paper prompt
            sim.command("insert")
            sim.command("completion status 01")  # the first page's write: the cover opened
            return Answer.OK
        return prompt.ending_answer

    stream = ESC + b"@" + ESC + b"C" + b"FIRST PAGE\r\n\x0c" + b"SECOND PAGE\r\n\x0c"
    doc = prtstack.Document("Cover", prompt=Clerk(clerk_answers))
    with pytest.raises(prtstack.DocumentError) as info:
        doc.print(stream)
        doc.end()
    e = info.value
    assert e.reason == "printer-event" and e.event == "cover-open"
    assert e.code == prtstack.CompletionCode.DEVICE_EXCEPTION and e.call == "PrtWriteDevice"
    assert e.page == 1
    assert e.status is not None and e.status.exception_word & 0xFF == 0x01
    assert "SECOND PAGE" not in sim.page_text()
    prtstack.Printer(1).close()


def test_cancel_at_the_paper_prompt_ends_the_document(sim: Sim) -> None:
    clerk = Clerk(lambda p: Answer.CANCEL)
    with pytest.raises(prtstack.DocumentError) as info:
        with prtstack.Document("Cancelled", prompt=clerk) as doc:
            doc.print(ESC + b"@" + ESC + b"C" + b"NEVER PRINTED\r\n\x0c")
    assert info.value.prompt is not None and info.value.prompt.buttons is Buttons.OK_CANCEL
    assert info.value.reason == "user" and info.value.event == "paper-canceled" and info.value.page == 1
    assert "NEVER PRINTED" not in sim.page_text()
    prtstack.Printer(1).close()


def test_an_exception_in_the_handler_is_raised_from_the_call(sim: Sim) -> None:
    def away(prompt: Prompt) -> Answer:
        raise RuntimeError("the clerk went away")

    with pytest.raises(RuntimeError, match="the clerk went away"):
        with prtstack.Document("Nobody there", prompt=away) as doc:
            doc.print(ESC + b"@" + ESC + b"C" + b"NEVER PRINTED\r\n\x0c")
    assert "NEVER PRINTED" not in sim.page_text()
    prtstack.Printer(1).close()


def test_an_answer_the_prompt_does_not_take(sim: Sim) -> None:
    with pytest.raises(ValueError, match="takes OK, CANCEL"):
        with prtstack.Document("Wrong answer", prompt=lambda p: Answer.YES) as doc:
            doc.print(ESC + b"@" + ESC + b"C" + b"x\r\n")


def test_start_fails_while_the_printer_is_open(printer: prtstack.Printer) -> None:
    clerk = Clerk(lambda p: Answer.OK)
    with pytest.raises(prtstack.DocumentError) as info:
        prtstack.Document("Printer busy", prompt=clerk)
    assert info.value.code == prtstack.CompletionCode.ALREADY_OPEN
    assert "PrtOpenDevice error: Printer already open. Another handle owns it." in str(info.value)
    errors = clerk.asked("Application Error")
    assert len(errors) == 1 and errors[0].icon is Icon.ERROR and errors[0].is_error
    # Without a handler the library's message goes elsewhere: the error says where.
    with pytest.raises(prtstack.DocumentError) as plain:
        prtstack.Document("Printer busy")
    # The code comes from the library's note of why it ended, not from its message.
    assert plain.value.code == prtstack.CompletionCode.ALREADY_OPEN and "KVR8260_PROMPT" in str(plain.value)
    assert plain.value.reason == "call-failed" and plain.value.call == "PrtOpenDevice"


def test_default_handler_serves_documents_without_one(sim: Sim) -> None:
    def insert_sheet(prompt: Prompt) -> Answer:
        sim.command("insert")
        return Answer.OK

    clerk = Clerk(insert_sheet)
    prtstack.set_prompt_handler(clerk)
    try:
        with prtstack.Document("Default handler") as doc:
            doc.print(ESC + b"@" + ESC + b"C" + b"BY THE DEFAULT HANDLER\r\n\x0c")
    finally:
        prtstack.set_prompt_handler(None)
    assert clerk.asked() and "BY THE DEFAULT HANDLER" in sim.page_text()


def test_calls_on_an_ended_document(sim: Sim) -> None:
    sim.command("insert")
    doc = prtstack.Document("Ended")
    with pytest.raises(TypeError, match="binary"):
        doc.print("text is not a print stream")  # type: ignore[arg-type]
    doc.end()
    doc.end()  # ending again does nothing
    with pytest.raises(prtstack.DocumentError, match="has ended"):
        doc.print(b"late")


def test_printer_switched_off_during_a_document(sim: Sim) -> None:
    sim.command("insert")
    clerk = Clerk(lambda p: p.ending_answer)
    doc = prtstack.Document("Switched off", prompt=clerk)
    doc.print(ESC + b"@" + b"NEVER PRINTED\r\n\x0c")  # kept in the library's window
    sim.command("power off")
    with pytest.raises(prtstack.DocumentError) as info:
        doc.end()
    assert info.value.code == prtstack.CompletionCode.COMM_ERROR
    assert "Communication error" in str(info.value)
    assert [p.icon for p in clerk.asked("Application Error")] == [Icon.ERROR]
