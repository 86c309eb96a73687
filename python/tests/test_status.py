"""Device status, reads, identification and settings through prtstack.Printer."""

from __future__ import annotations

import threading
from typing import Optional

import pytest

import prtstack
from prtstack import CompletionCode as C
from prtstack import PrintError, PrintEvent, RemsError, RemsEvent, Unit

from conftest import Sim, SimFactory
from test_printer import check_error


def test_status_is_none_when_the_printer_reports_nothing(printer: prtstack.Printer) -> None:
    with printer.transaction():
        printer.status()  # what the start left
        assert printer.status() is None
        assert printer.status(timeout_ms=100) is None


def test_status_waits_for_an_event(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        printer.status()
        threading.Timer(0.2, sim.command, args=("key start2",)).start()
        st = printer.status(timeout_ms=None)
        assert st is not None and st.keys == PrintEvent.START2_KEY


def test_status_of_a_switched_off_printer_raises(printer: prtstack.Printer, sim: Sim) -> None:
    # After a write to a switched-off printer the status call does not hand out an old or
    # empty record: it says that the printer does not answer.
    with printer.transaction():
        printer.status()
        sim.command("power off")
        with pytest.raises(prtstack.CommunicationError):
            printer.write(b"TO NOBODY\r\n")
        for timeout in (0, 0.3):
            with pytest.raises(prtstack.CommunicationError) as info:
                printer.status(timeout=timeout)
            check_error(info.value, prtstack.CommunicationError, C.COMM_ERROR, "PrtDeviceStatus")


# What the driver makes of the emulated printer's status bytes, as the binding decodes it.
@pytest.mark.parametrize(
    "sim_command, unit, events, errors, flag",
    [
        ("insert", Unit.PRINT, PrintEvent.DOCUMENT_INSERTED, PrintError(0), "document_inserted"),
        ("nodoc", Unit.PRINT, PrintEvent.NO_DOCUMENT, PrintError(0), "no_document"),
        ("eod", Unit.PRINT, PrintEvent.END_OF_DOCUMENT, PrintError(0), "end_of_document"),
        ("key cover", Unit.PRINT, PrintEvent.STOP_OR_COVER, PrintError(0), "cover_open"),
        ("key start1", Unit.PRINT, PrintEvent.START1_KEY, PrintError(0), None),
        ("key mf", Unit.PRINT, PrintEvent.MULTIUSER_KEY, PrintError(0), None),
        ("key mf1", Unit.PRINT, PrintEvent.MF1_KEY, PrintError(0), None),
        ("key mf2", Unit.PRINT, PrintEvent.MF2_KEY, PrintError(0), None),
        ("key mf3", Unit.PRINT, PrintEvent.MF3_KEY, PrintError(0), None),
        ("status prt 00 04", Unit.PRINT, PrintEvent(0), PrintError.STATUS_BYTE1_BIT2, None),
        ("status prt 00 00 40", Unit.PRINT, PrintEvent(0), PrintError.STATUS_BYTE2_BIT6, None),
        ("status rems 01", Unit.REMS, RemsEvent.STATUS_BYTE2_BIT0, RemsError(0), None),
        ("status rems 00 00 01", Unit.REMS, RemsEvent(0), RemsError.STATUS_BYTE4_BIT0, None),
    ],
)
def test_status_decoded(
    printer: prtstack.Printer,
    sim: Sim,
    sim_command: str,
    unit: Unit,
    events: object,
    errors: object,
    flag: Optional[str],
) -> None:
    with printer.transaction():
        printer.status(Unit.PRINT)
        printer.status(Unit.REMS)
        sim.command(sim_command)
        st = printer.status(unit, timeout_ms=2000)
        assert st is not None and st.unit is unit
        assert st.events == events and st.errors == errors, st
        if flag is not None:
            assert getattr(st, flag)
        assert st.words[:2] == (int(events), int(errors))


def test_status_failures(make_sim: SimFactory) -> None:
    make_sim("--rems", "off", "--model", "D0")
    with prtstack.Printer(1) as printer:
        with pytest.raises(prtstack.RefusedError) as no_transaction:
            printer.status()
        check_error(no_transaction.value, prtstack.RefusedError, C.ACCESS_DENIED, "PrtDeviceStatus")
        with printer.transaction():
            with pytest.raises(prtstack.RefusedError) as no_rems:
                printer.status(Unit.REMS)
            check_error(no_rems.value, prtstack.RefusedError, C.UNSUPPORTED_COMPONENT, "PrtDeviceStatus")
            with pytest.raises(ValueError):
                printer.status(timeout_ms=-1)


def test_reads(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        assert printer.read(Unit.REMS) == b"STRIPE 0421"
        with pytest.raises(prtstack.StripeReadError) as misread:
            printer.read_stripe()  # no ISO track on this stripe
        assert misread.value.raw == b"STRIPE 0421"
        line = printer.read_micr()
        assert (line.routing, line.account, line.raw) == ("123456789", "0421", b"T123456789T 0421")
        sim.command("micr C987654321C")
        assert printer.read_micr_raw(2) == b"C987654321C"
        assert "device=03 function=04 params=02" in sim.command("rems")


def test_read_failures(printer: prtstack.Printer) -> None:
    with pytest.raises(prtstack.RefusedError) as no_transaction:
        printer.read_stripe()
    check_error(no_transaction.value, prtstack.RefusedError, C.ACCESS_DENIED, "PrtReadDevice")
    with printer.transaction():
        with pytest.raises(prtstack.RefusedError) as option:
            printer.read_micr(4)
        check_error(option.value, prtstack.RefusedError, C.INVALID_PARAMETERS, "PrtReqMicrDevice")
        with pytest.raises(prtstack.RefusedError) as unit:
            printer.read(Unit.PRINT)  # model 1C has no print-unit read
        check_error(unit.value, prtstack.RefusedError, C.UNSUPPORTED_COMPONENT, "PrtReadDevice")


def test_print_unit_read(make_sim: SimFactory) -> None:
    sim = make_sim("--model", "1A")
    with prtstack.Printer(1) as printer, printer.transaction():
        sim.command("prtdata 41 42 43 31 32")
        assert printer.read(Unit.PRINT) == b"ABC12"


def test_stripe_write_and_rems_command(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        assert printer.write_stripe(b"PB0421") == 6
        assert printer.send_rems_command(bytes.fromhex("1b5b6303000104 00".replace(" ", ""))) == 8
        with pytest.raises(prtstack.RefusedError) as too_long:
            printer.write_stripe(b"x" * 249)
        check_error(too_long.value, prtstack.RefusedError, C.BUFFER_TOO_SMALL, "PrtWriteDevice")
    commands = sim.command("rems")
    assert "device=01 function=03 params=00 50 42 30 34 32 31" in commands
    assert commands.count("device=01 function=04 params=00") == 1


def test_info(printer: prtstack.Printer) -> None:
    with printer.transaction():
        printer.set_code_page(850)
        info = printer.info()
    assert info.model is prtstack.PrinterModel.MODEL_7325_3
    assert info.level == 0x30 and info.printer_id == 1
    assert info.rems is not None and info.rems.attributes == 6 and info.rems.level == 0x30
    assert info.code_page is prtstack.CodePage.CP850 and info.print_mode == 1
    assert "7325-3 (0x1C)" in str(info) and "code page 850" in str(info)


def test_info_without_rems_unit(make_sim: SimFactory) -> None:
    make_sim("--rems", "off", "--model", "D0", "--level", "45")
    with prtstack.Printer(1) as printer:
        printer.transaction().end()
        info = printer.info()
    assert info.model is prtstack.PrinterModel.MODEL_7395 and info.level == 0x45
    assert info.rems is None and "no REMS unit" in str(info)


def test_counters_are_cleared_by_reading(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        printer.counters()
        sim.command("completion status 00 02")
        with pytest.raises(prtstack.PrinterStatusError):
            printer.write(b"x")
        assert printer.counters().error_statuses == 1
        assert printer.counters() == prtstack.Counters(0, 0, 0, 0)


def test_rems_attributes(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        assert printer.rems_attributes == 6
        printer.rems_attributes = 0x10
        assert printer.rems_attributes == 0x10
        assert "device=01 function=02 params=00 01 00" in sim.command("rems")
        with pytest.raises(prtstack.RefusedError) as bad:
            printer.rems_attributes = 3  # bits 0..1 both set
        check_error(bad.value, prtstack.RefusedError, C.INVALID_PARAMETERS, "PrtSetEnvVars")
        assert printer.rems_attributes == 0x10
        printer.rems_attributes = 6  # the driver keeps it for the whole process


def test_reset_driver(make_sim: SimFactory) -> None:
    sim = make_sim("--model", "D0", "--features", "40")
    with prtstack.Printer(1) as printer, printer.transaction():
        with pytest.raises(prtstack.RefusedError) as refused:
            printer.reset_driver()  # the printer has not asked for it
        check_error(refused.value, prtstack.RefusedError, C.ACCESS_DENIED, "PrtResetDriver")
        printer.status()
        sim.command("status prt 00 10")  # a status with its flag 0x10: the printer asks
        printer.status()
        printer.reset_driver()
        stats = dict(item.split("=") for item in sim.command("stats")[0].split() if "=" in item)
        assert stats["breaks-in"] == "1" and stats["link-resets"] == "1"
        st = printer.status()
        assert st is not None and st.power_on_reset  # the link reset brought the POR status
