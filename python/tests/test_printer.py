"""Opening, transactions and print data through prtstack.Printer, on the emulated printer."""

from __future__ import annotations

import ctypes
import gc
import math
import os
import subprocess
import sys
import threading
import time
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple

import pytest

import prtstack
from prtstack import CompletionCode as C
from prtstack import ErrorClass, PrintError, PrintEvent

from conftest import CONFIG_DIR, Sim, SimFactory, write_registry


def check_error(e: prtstack.PrinterError, cls: type, code: int, call: str) -> None:
    """The exception carries the code, its name, its text and its class."""
    assert type(e) is cls, e
    assert e.code == code and isinstance(e.code, C)
    assert e.name == "PRT_" + C(code).name
    assert e.text == C(code).text
    assert e.category is cls.category
    assert e.call == call
    assert f"{int(code)} {e.name} (" in str(e)


# --- opening and closing -----------------------------------------------------------------------


def test_open_close_and_calls_after_close(sim: Sim) -> None:
    with prtstack.open(1, timeout_ms=2000) as printer:
        assert printer.is_open and isinstance(printer.handle, int)
        with printer.transaction():
            assert printer.write(b"OPEN AND CLOSE\r\n") == 16
    assert not printer.is_open and printer.handle is None
    printer.close()  # closing again does nothing
    with pytest.raises(prtstack.PrinterClosedError) as info:
        printer.status()
    assert isinstance(info.value, ValueError)
    # The port is free again: a new open of the same printer succeeds.
    prtstack.Printer(1).close()
    assert "OPEN AND CLOSE" in sim.page_text()


def test_repr_names_the_printer_and_its_port(printer: prtstack.Printer, sim: Sim) -> None:
    assert printer.port == f"COM1 (rfc2217://{sim.address})"
    assert repr(printer) == f"<prtstack.Printer 1 on COM1 (rfc2217://{sim.address}) open>"
    with printer.transaction():
        assert repr(printer).endswith("open, in transaction>")
    printer.close()
    assert repr(printer) == f"<prtstack.Printer 1 on COM1 (rfc2217://{sim.address}) closed>"
    assert repr(prtstack.Printer(2, do_not_open=True)) == "<prtstack.Printer 2 closed>"


def test_a_printer_left_to_the_garbage_collector_warns_and_is_closed(sim: Sim) -> None:
    printer = prtstack.Printer(1)
    with pytest.warns(ResourceWarning, match="unclosed printer <prtstack.Printer 1 on COM1"):
        del printer
        gc.collect()
    prtstack.Printer(1).close()  # its port was given back
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        closed = prtstack.Printer(1)
        closed.close()
        del closed
        gc.collect()


@pytest.mark.parametrize(
    "printer_id, cls, code",
    [
        (5, prtstack.RefusedError, C.INVALID_PRINTER_ID),
        # 32 bits more than printer 1: refused, not cut to printer 1 on the way to the driver.
        (2**32 + 1, prtstack.RefusedError, C.INVALID_PRINTER_ID),
        (1, prtstack.BusyError, C.ALREADY_OPEN),  # held by the test's other handle
        (2, prtstack.PortUnavailableError, C.ALREADY_OPEN),  # nobody listens at its port
    ],
)
def test_open_failures(printer: prtstack.Printer, sim: Sim, printer_id: int, cls: type, code: int) -> None:
    write_registry({1: sim.address, 2: "127.0.0.1:1"})
    with pytest.raises(prtstack.PrinterError) as info:
        prtstack.Printer(printer_id)
    check_error(info.value, cls, code, "PrtOpenDevice")
    assert info.value.printer_id == printer_id


def test_open_failures_say_why_and_wait_only_where_waiting_helps(printer: prtstack.Printer, sim: Sim) -> None:
    # Printer 2's port server is not there; printer 3 has no section, and its default port
    # leads to no server either; printer 1 is held by the fixture's handle.
    write_registry({1: sim.address, 2: "127.0.0.1:1"})
    registry = CONFIG_DIR / "registry.reg"
    registry.write_text(registry.read_text() + '"COM3"="rfc2217://127.0.0.1:1"\r\n')
    cases = [
        (2, prtstack.PortUnavailableError, "refused", "connection refused by 127.0.0.1:1"),
        (3, prtstack.NotConfiguredError, "not-configured", "printer 3 is not configured"),
        (1, prtstack.BusyError, "busy", "is in use by another process"),
    ]
    # A time-out far longer than any diagnosis: where waiting cannot help, the open does
    # not wait it out.
    long_ms = 60000
    for printer_id, cls, cause, words in cases:
        started = time.monotonic()
        with pytest.raises(prtstack.PrinterError) as info:
            prtstack.Printer(printer_id, timeout_ms=long_ms if cls is not prtstack.BusyError else 300)
        elapsed = time.monotonic() - started
        e = info.value
        assert type(e) is cls, (printer_id, e)
        assert e.code == C.ALREADY_OPEN and e.call == "PrtOpenDevice"
        assert e.cause == cause
        assert e.diagnosis is not None and words in e.diagnosis
        assert words in str(e)
        if cls is not prtstack.BusyError:
            assert elapsed < long_ms / 1000 / 2, (printer_id, elapsed)
    assert issubclass(prtstack.NotConfiguredError, prtstack.PortUnavailableError)
    assert not issubclass(prtstack.PortUnavailableError, prtstack.BusyError)


def test_open_waits_for_a_busy_port(sim: Sim) -> None:
    holder = prtstack.Printer(1)
    threading.Timer(0.3, holder.close).start()
    with prtstack.Printer(1, timeout_ms=10000) as printer:
        assert printer.is_open
    # Negative, or beyond what the driver's argument holds (which would cut 2**32 + 5 to
    # 5 ms, and 2**31 to a negative value, no limit).
    for bad in (-5, 2**31, 2**32 + 5):
        with pytest.raises(ValueError):
            prtstack.Printer(1, timeout_ms=bad)
    with prtstack.Printer(1) as printer:
        with pytest.raises(ValueError):
            printer.status(timeout_ms=2**32)


@pytest.mark.parametrize(
    "given, ms",
    [
        ({}, 0),
        ({"timeout": 1.5}, 1500),
        ({"timeout": 1.1}, 1100),  # not 1101 from the float's binary error
        ({"timeout": 0.0001}, 1),  # a short wait is still a wait, not a single try
        ({"timeout": 2}, 2000),
        ({"timeout": None}, None),
        ({"timeout": math.inf}, None),
        ({"timeout_ms": 1500}, 1500),
        ({"timeout_ms": 1500.0}, 1500),
        ({"timeout_ms": 1.5}, 2),
        ({"timeout_ms": None}, None),
    ],
)
def test_time_outs_in_seconds_or_milliseconds(given: Dict[str, Any], ms: Optional[int]) -> None:
    printer = prtstack.Printer(1, do_not_open=True, **given)
    assert printer.timeout_ms == ms
    assert printer.timeout == (None if ms is None else ms / 1000)


# Bad time-outs, as the open and the status call take them: refused before the driver is
# called, never a ctypes.ArgumentError.
BAD_TIMEOUTS = [
    ({"timeout": -0.001}, ValueError),
    ({"timeout": math.nan}, ValueError),
    ({"timeout_ms": -5}, ValueError),
    ({"timeout_ms": math.nan}, ValueError),
    ({"timeout_ms": 2**32}, ValueError),  # beyond what the driver's argument holds
    ({"timeout": "1"}, TypeError),
    ({"timeout": True}, TypeError),
    ({"timeout_ms": b"1"}, TypeError),
    ({"timeout": 1.0, "timeout_ms": 1000}, TypeError),  # which one?
]


@pytest.mark.parametrize("given, error", BAD_TIMEOUTS + [({"timeout_ms": 2**31}, ValueError)])
def test_bad_time_outs_of_the_open(given: Dict[str, Any], error: type) -> None:
    # 2**31 ms would reach the open's signed argument as a negative value: no limit.
    with pytest.raises(error):
        prtstack.Printer(1, **given)
    if len(given) == 1:  # the properties refuse it as well, and keep their value
        printer = prtstack.Printer(1, do_not_open=True)
        (name, value), = given.items()
        with pytest.raises(error):
            setattr(printer, name, value)
        assert printer.timeout_ms == 0


@pytest.mark.parametrize("given, error", BAD_TIMEOUTS)
def test_bad_time_outs_of_the_status_call(printer: prtstack.Printer, given: Dict[str, Any], error: type) -> None:
    with printer.transaction():
        with pytest.raises(error):
            printer.status(**given)


def test_float_time_outs_reach_the_driver(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        printer.status()
        assert printer.status(timeout_ms=1.5) is None
        assert printer.status(timeout=0.05) is None
        threading.Timer(0.2, sim.command, args=("key start2",)).start()
        st = printer.status(timeout=10.0)
        assert st is not None and st.keys == PrintEvent.START2_KEY
    holder = printer
    holder.close()
    with prtstack.Printer(1, timeout=1.5) as again:
        assert again.is_open


def test_everything_raised_for_a_printer_reason_is_a_prtstack_error(printer: prtstack.Printer) -> None:
    # Each failure, and the built-in class a program may catch it as as well.
    def micr_option_as_float() -> None:
        with printer.transaction():
            printer.read_micr(1.5)  # type: ignore[arg-type]

    def print_mode_as_float() -> None:
        with printer.transaction():
            printer.set_code_page(850, 1.0)  # type: ignore[arg-type]

    cases: List[Tuple[Callable[[], object], type, type]] = [
        (lambda: prtstack.encode("Preis 5 €", 850), prtstack.TextEncodingError, UnicodeEncodeError),
        (lambda: prtstack.encode("text", 851), prtstack.CodePageError, ValueError),
        (lambda: prtstack.Printer(1, timeout=-1), prtstack.InvalidArgumentError, ValueError),
        (lambda: prtstack.Printer(1, timeout_ms=math.nan), prtstack.InvalidArgumentError, ValueError),
        (lambda: prtstack.Printer(1, timeout="2"), prtstack.ArgumentTypeError, TypeError),  # type: ignore[arg-type]
        (lambda: prtstack.Printer(1.0), prtstack.ArgumentTypeError, TypeError),  # type: ignore[arg-type]
        (lambda: prtstack.set_cts_line(1.5), prtstack.ArgumentTypeError, TypeError),  # type: ignore[arg-type]
        (micr_option_as_float, prtstack.ArgumentTypeError, TypeError),
        (print_mode_as_float, prtstack.ArgumentTypeError, TypeError),
        (lambda: prtstack.Printer(1), prtstack.BusyError, OSError),  # the fixture holds it
    ]
    for call, cls, builtin in cases:
        with pytest.raises(prtstack.Error) as info:
            call()
        assert type(info.value) is cls, (cls, info.value)
        assert isinstance(info.value, builtin)
        assert not isinstance(info.value, ctypes.ArgumentError)
    assert not printer.in_transaction  # the transactions above ended with their failures


def test_open_with_line_settings(sim: Sim) -> None:
    with prtstack.Printer(1, line=prtstack.LineSettings(com_port=1, baud_rate=4800, stop_bits=1)) as printer:
        with printer.transaction():
            printer.write(b"4800 BAUD\r\n")
        line = sim.command("line")[0].split()
        assert "baud=4800" in line and "stop=1" in line
    with pytest.raises(prtstack.RefusedError) as info:
        prtstack.Printer(1, line=prtstack.LineSettings(com_port=1, baud_rate=1234, stop_bits=1))
    check_error(info.value, prtstack.RefusedError, C.INVALID_PARAMETERS, "PrtOpenDeviceParms")


def test_set_cts_line_once_before_the_first_open() -> None:
    # The mode is fixed for the driver's whole shared state: a process of its own.
    script = (
        "import prtstack\n"
        "prtstack.set_cts_line(prtstack.CtsMode.RTS_ON)\n"
        "try:\n"
        "    prtstack.set_cts_line(prtstack.CtsMode.HANDSHAKE)\n"
        "except prtstack.InternalError as e:\n"
        "    print(int(e.code), e.call, e.hint)\n"
    )
    env = dict(os.environ, PRT_NAMESPACE=os.environ["PRT_NAMESPACE"] + "cts")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split()[:2] == ["1292", "PrtSetCTSLine"]
    assert "fixed" in out.stdout


# --- transactions ------------------------------------------------------------------------------


def test_transaction_reports_the_printer_reset_once(printer: prtstack.Printer) -> None:
    with printer.transaction() as first:
        assert printer.in_transaction and first.active
        assert first.code == C.POR_WITHOUT_STATUS and first.printer_reset
    assert not first.active and not printer.in_transaction
    first.end()  # ending again does nothing
    with printer.transaction() as second:
        assert second.code == C.OK and not second.printer_reset and second.status is None


def test_transaction_after_a_power_cycle_with_a_key_pressed(printer: prtstack.Printer, sim: Sim) -> None:
    printer.transaction().end()
    sim.command("power cycle")
    sim.command("key start1")
    with printer.transaction() as t:
        assert t.code in (C.DEVICE_EXCEPTION, C.STATUS_AVAILABLE, C.POR_WITHOUT_STATUS)
        assert t.printer_reset
        # The status the start reported has been collected: printing goes on.
        printer.write(b"AFTER THE RESET\r\n")


def test_transaction_failures(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        with pytest.raises(prtstack.BusyError) as busy:
            printer.transaction()
        check_error(busy.value, prtstack.BusyError, C.ACCESS_DENIED, "PrtBeginTrans")
        assert "already runs" in str(busy.value)
        assert printer.in_transaction  # the first transaction is untouched
    sim.command("power off")
    with pytest.raises(prtstack.CommunicationError) as off:
        printer.transaction()
    check_error(off.value, prtstack.CommunicationError, C.COMM_ERROR, "PrtBeginTrans")
    assert not printer.in_transaction
    sim.command("power on")
    with printer.transaction() as t:
        assert t.printer_reset


@pytest.mark.parametrize(
    "sim_command, errors",
    [
        ("error prt", PrintError.STATUS_BYTE1_BIT1),
        ("status prt 00 04", PrintError.STATUS_BYTE1_BIT2),
    ],
)
def test_a_failed_start_carries_the_status_it_reports(
    printer: prtstack.Printer, sim: Sim, sim_command: str, errors: PrintError
) -> None:
    printer.transaction().end()  # the printer met, its reset reported
    sim.command(sim_command)
    with pytest.raises(prtstack.PrinterStatusError) as info:
        printer.transaction()
    check_error(info.value, prtstack.PrinterStatusError, C.DEVICE_ERROR, "PrtBeginTrans")
    assert info.value.status is not None and info.value.status.errors == errors
    assert str(info.value.status) in str(info.value)
    assert not printer.in_transaction
    with printer.transaction() as t:  # the failed start left no transaction behind
        assert t.code == C.OK


def test_closing_ends_the_transaction(sim: Sim) -> None:
    printer = prtstack.Printer(1)
    t = printer.transaction()
    printer.close()
    assert not t.active
    t.end()  # nothing left to end
    with prtstack.Printer(1) as again, again.transaction() as t2:
        assert t2.active


def test_background_transaction_reports_with_the_next_write(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction(background=True) as t:
        assert t.background
        sim.command("completion status 00 02")
        assert printer.write(b"FIRST\r\n") == 7  # handed to the background
        with pytest.raises(prtstack.PrinterStatusError) as info:
            printer.write(b"SECOND\r\n")
        assert info.value.code == C.DEVICE_ERROR


@pytest.mark.parametrize(
    "sim_command, code, error_word, exception_word",
    [
        ("completion status 00 02", C.DEVICE_ERROR, int(PrintError.STATUS_BYTE1_BIT1), None),
        ("completion status 01", C.DEVICE_EXCEPTION, 0, int(PrintEvent.STOP_OR_COVER)),
    ],
)
def test_background_transaction_end_reports_the_last_prints_failure(
    printer: prtstack.Printer, sim: Sim, sim_command: str, code: int, error_word: int, exception_word: Optional[int]
) -> None:
    with pytest.raises(prtstack.PrinterStatusError) as info:
        with printer.transaction(background=True) as t:
            assert printer.write(b"FIRST\r\n") == 7
            assert printer.status(timeout_ms=5000) is not None  # waits for it: it printed
            sim.command(sim_command)
            assert printer.write(b"LAST\r\n") == 6  # handed to the background; it fails there
    assert info.value.code == code
    assert info.value.status is not None and info.value.status.error_word == error_word
    if exception_word is not None:
        assert info.value.status.exception_word & exception_word
    assert not t.active
    assert "LAST" in sim.page_text()
    with printer.transaction() as again:  # the transaction did end
        assert again.active


def test_background_transaction_that_printed_ends_quietly(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction(background=True):
        assert printer.write(b"ONLY LINE\r\n") == 11
    assert "ONLY LINE" in sim.page_text()


# --- print data --------------------------------------------------------------------------------


def test_write_takes_bytes_like_data(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        assert printer.write(b"") == 0
        assert printer.write(b"BYTES\r\n") == 7
        assert printer.write(bytearray(b"BYTEARRAY\r\n")) == 11
        assert printer.write(memoryview(b"..MEMORYVIEW\r\n")[2:]) == 12
    page = sim.page_text()
    assert "BYTES" in page and "BYTEARRAY" in page and "MEMORYVIEW" in page


def test_write_longer_than_one_driver_call(printer: prtstack.Printer, sim: Sim) -> None:
    data = b"".join(b"line %05d\r\n" % n for n in range(7000))  # 77000 bytes: two writes
    before = len(sim.printed_bytes())
    with printer.transaction():
        assert printer.write(data) == len(data)
    assert sim.printed_bytes()[before:].endswith(data)


@pytest.mark.parametrize(
    "sim_command, code, events, errors",
    [
        ("completion status 00 02", C.DEVICE_ERROR, PrintEvent(0), PrintError.STATUS_BYTE1_BIT1),
        ("completion status 01", C.DEVICE_EXCEPTION, PrintEvent.STOP_OR_COVER, PrintError(0)),
        ("key start1", C.STATUS_AVAILABLE, PrintEvent.START1_KEY, PrintError(0)),
    ],
)
def test_write_raises_the_printers_status(
    printer: prtstack.Printer, sim: Sim, sim_command: str, code: int, events: PrintEvent, errors: PrintError
) -> None:
    with printer.transaction():
        sim.command(sim_command)
        with pytest.raises(prtstack.PrinterStatusError) as info:
            printer.write(b"WITH A STATUS\r\n")
        e = info.value
        check_error(e, prtstack.PrinterStatusError, code, "PrtWriteDevice")
        assert e.category is ErrorClass.PRINTER_STATUS
        assert e.status is not None and e.status.unit is prtstack.Unit.PRINT
        assert e.status.events == events and e.status.errors == errors
        # The status was collected with the exception, so the printer takes data again.
        assert printer.write(b"NEXT\r\n") == 6


def test_write_without_transaction_is_refused(printer: prtstack.Printer) -> None:
    with pytest.raises(prtstack.RefusedError) as info:
        printer.write(b"NO TRANSACTION\r\n")
    check_error(info.value, prtstack.RefusedError, C.ACCESS_DENIED, "PrtWriteDevice")
    assert "printer.transaction()" in str(info.value)


def test_print_text_in_the_printers_code_page(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        printer.print_text("Grüße aus Zürich\r\n", code_page=850)
        assert printer.code_page == prtstack.CodePage.CP850
        assert sim.printed_bytes().endswith("Grüße aus Zürich\r\n".encode("cp850"))
        printer.set_code_page(852)
        printer.print_text("Łódź\r\n")  # the page in use
        assert sim.printed_bytes().endswith("Łódź\r\n".encode("cp852"))
        assert printer.print_text("Preis 5 €\r\n", code_page=852, errors="replace") == 11
    page = sim.page_text()
    assert "Grüße aus Zürich" in page and "Łódź" in page and "Preis 5 ?" in page


@pytest.mark.parametrize(
    "text, page, error",
    [
        ("Preis 5 €", 850, prtstack.TextEncodingError),  # 850 has no euro sign
        ("Αθήνα", 437, prtstack.TextEncodingError),
        ("text", 851, prtstack.CodePageError),  # no Python codec for 851
    ],
)
def test_print_text_refuses_what_the_page_cannot_print(
    printer: prtstack.Printer, sim: Sim, text: str, page: int, error: type
) -> None:
    with printer.transaction():
        before = sim.printed_bytes()
        with pytest.raises(error) as info:
            printer.print_text(text, code_page=page)
        assert sim.printed_bytes() == before  # nothing was sent, not even the page selection
    assert str(page) in str(info.value)
    if error is prtstack.TextEncodingError:
        assert isinstance(info.value, UnicodeEncodeError)
        assert info.value.start == text.index(info.value.character)
        assert f"U+{ord(info.value.character):04X}" in str(info.value)


def test_code_page_the_printer_does_not_have(printer: prtstack.Printer) -> None:
    with printer.transaction():
        with pytest.raises(prtstack.RefusedError) as info:
            printer.print_text("text", code_page=1252)  # Python has it; the code-page file not
        check_error(info.value, prtstack.RefusedError, C.CP_NOT_SUPPORTED, "PrtSetCP")
        with pytest.raises(prtstack.RefusedError) as mode:
            printer.set_code_page(850, 3)  # modes above 2 need a long-select printer
        check_error(mode.value, prtstack.RefusedError, C.INVALID_PARAMETERS, "PrtSetCP")


def test_printer_switched_off_mid_write(make_sim: SimFactory) -> None:
    # A slow print unit: the write waits for buffer room while the printer goes off.
    sim = make_sim("--rate", "2000", "--buffer", "512")
    with prtstack.Printer(1) as printer:
        def switch_off_once_printing() -> None:
            deadline = time.monotonic() + 10
            while b"x" not in sim.printed_bytes() and time.monotonic() < deadline:
                time.sleep(0.02)
            sim.command("power off")

        with printer.transaction():
            switcher = threading.Thread(target=switch_off_once_printing)
            switcher.start()
            with pytest.raises(prtstack.CommunicationError) as info:
                printer.write(b"x" * 8000)
            switcher.join()
            check_error(info.value, prtstack.CommunicationError, C.COMM_ERROR, "PrtWriteDevice")
        assert 0 < sim.printed_bytes().count(b"x") < 8000  # it went off in the middle
        sim.command("power on")
        with printer.transaction() as t:
            assert t.printer_reset
            printer.write(b"BACK ON\r\n")
    assert "BACK ON" in sim.page_text()



@pytest.mark.parametrize(
    "call, driver_call",
    [
        (lambda p: p.write(b"x"), "PrtWriteDevice"),
        (lambda p: p.write_stripe(b"x"), "PrtWriteDevice"),
        (lambda p: p.send_rems_command(bytes.fromhex("1b5b630300010400")), "PrtWriteDevice"),
        (lambda p: p.status(prtstack.Unit.REMS), "PrtDeviceStatus"),
        (lambda p: p.read_micr(), "PrtReqMicrDevice"),
        (lambda p: p.set_code_page(850), "PrtSetCP"),
        (lambda p: setattr(p, "rems_attributes", 0x10), "PrtSetEnvVars"),
    ],
)
def test_calls_that_need_a_transaction(printer: prtstack.Printer, call: Callable[[prtstack.Printer], object], driver_call: str) -> None:
    with pytest.raises(prtstack.RefusedError) as info:
        call(printer)
    check_error(info.value, prtstack.RefusedError, C.ACCESS_DENIED, driver_call)
    assert "use printer.transaction()" in str(info.value)


def test_a_handle_the_driver_no_longer_knows(printer: prtstack.Printer) -> None:
    # Closed underneath the object (as by another component of the program): every call
    # reports what the driver says, and the object still closes.
    t = printer.transaction()
    assert printer.handle is not None
    assert prtstack._lib.api().PrtCloseDevice(printer.handle) == 0
    cases = [
        (printer.info, "PrtGetEnvVars", C.INVALID_HANDLE),
        (lambda: printer.code_page, "PrtGetCP", C.ACCESS_DENIED),
        (t.end, "PrtEndTrans", C.INVALID_HANDLE),
        (printer.close, "PrtCloseDevice", C.INVALID_HANDLE),
    ]
    for call, driver_call, code in cases:
        with pytest.raises(prtstack.RefusedError) as info:
            call()
        check_error(info.value, prtstack.RefusedError, code, driver_call)
    assert not printer.is_open and not t.active
