"""Parsed reads: stripe tracks and MICR cheque lines made here, good ones and misreads, and the
same reads through the emulated printer."""

from __future__ import annotations

from typing import List, Optional, Tuple

import pytest

import prtstack
from prtstack import MicrReadError, MicrSymbols, StripeReadError, parse_micr, parse_stripe

from conftest import Sim

# (number, data, lrc) per track. The LRC values were worked out by hand: ";123?" gives
# 0xB^1^2^3^0xF = 4, "%A?" gives 0x05^0x21^0x1F = 0x3B ("["), ";78?" gives 0xB (";").
GOOD_STRIPES: List[Tuple[bytes, List[Tuple[int, str, Optional[int]]]]] = [
    (b";4711000012345=2512?", [(2, "4711000012345=2512", None)]),
    (b";123?4", [(2, "123", 4)]),
    (b"%A?[;123?4\r\n;99?", [(1, "A", 0x3B), (2, "123", 4), (3, "99", None)]),
    (b"  %B4711^MUELLER/HANS^2512?\r\n", [(1, "B4711^MUELLER/HANS^2512", None)]),
    # A numeric track longer than a track 2 can be is track 3.
    (b";" + b"0" * 50 + b"?", [(3, "0" * 50, None)]),
    # An LRC that is a start sentinel is taken as the LRC when it matches.
    (b";78?;", [(2, "78", 0xB)]),
    (b";78?;;12?", [(2, "78", 0xB), (3, "12", None)]),
]

STRIPE_MISREADS: List[Tuple[bytes, Optional[int], str]] = [
    (b"", None, "nothing read"),
    (b"\r\n", None, "nothing read"),
    (b"STRIPE 0421", 0, "outside a track"),
    (b";123", 0, "no end sentinel"),
    (b";12A4?", 3, "no character of a numeric track"),
    (b"%a?", 1, "no character of an alphanumeric track"),
    (b";123?5", 5, "LRC is '5', its characters give '4'"),
    (b";1?;2?;3?", 6, "a second track 3"),
    (b"%A?%B?", 3, "a second track 1"),
    (b"%" + b"A" * 77 + b"?", 0, "track 1 has 77 characters, more than its 76"),
    (b";" + b"1" * 105 + b"?", 0, "track 3 has 105 characters, more than its 104"),
]


@pytest.mark.parametrize("raw, tracks", GOOD_STRIPES)
def test_stripe_tracks(raw: bytes, tracks: List[Tuple[int, str, Optional[int]]]) -> None:
    stripe = parse_stripe(raw)
    assert [(t.number, t.data, t.lrc) for t in stripe] == tracks
    assert stripe.raw == raw
    # Every byte of a track, sentinels and LRC included, is kept with it.
    assert b"".join(t.raw for t in stripe) == raw.replace(b" ", b"").replace(b"\r\n", b"")


def test_stripe_fields_and_lookup() -> None:
    stripe = parse_stripe(b"%B4711^MUELLER/HANS^2512?;4711=2512?")
    track1, track2 = stripe.track(1), stripe.track(2)
    assert track1 is not None and track1.fields == ("B4711", "MUELLER/HANS", "2512")
    assert track2 is not None and track2.fields == ("4711", "2512")
    assert stripe.track(3) is None and len(stripe) == 2


@pytest.mark.parametrize("raw, position, reason", STRIPE_MISREADS)
def test_stripe_misreads(raw: bytes, position: Optional[int], reason: str) -> None:
    with pytest.raises(StripeReadError) as misread:
        parse_stripe(raw)
    e = misread.value
    assert (e.raw, e.position) == (raw, position)
    assert reason in e.reason and reason in str(e)
    assert isinstance(e, prtstack.MisreadError) and isinstance(e, prtstack.Error) and isinstance(e, ValueError)


US = b"T122000661T 1234567890U 1001"

GOOD_MICR: List[Tuple[bytes, Optional[MicrSymbols], Tuple[str, Optional[str], Optional[str], Optional[int]]]] = [
    (US, None, ("122000661", "1234567890", "1001", None)),
    (US + b" A0000012550A", None, ("122000661", "1234567890", "1001", 12550)),
    # A business cheque: the serial in the auxiliary on-us field left of the transit field.
    (b"U001234U T122000661T 1234567890U", None, ("122000661", "1234567890", "001234", None)),
    # The letters UnifiedPOS applications know.
    (b"t122000661t 1234567890o 1001 a0000012550a\r\n", None, ("122000661", "1234567890", "1001", 12550)),
    # A Canadian transit field: branch, dash, institution.
    (b"U001234U T12345-678T 1234567U", None, ("12345-678", "1234567", "001234", None)),
    # The line the emulated printer is started with: no on-us symbol, the field is the account.
    (b"T123456789T 0421", None, ("123456789", "0421", None, None)),
    (b"<122000661< 0012345678: 042", MicrSymbols(transit="<", on_us=":", amount="/", dash="=", unnamed=""),
     ("122000661", "0012345678", "042", None)),
    (b"<12345=678<", MicrSymbols(transit="<", on_us=":", amount="/", dash="=", unnamed=""),
     ("12345-678", None, None, None)),
    # One character for every symbol, as the emulator's panel writes cheque lines.
    (b"<123456789< 0012345678< 042", None, ("123456789", "0012345678", "042", None)),
    (b"<001234< T122000661T 1234567<", None, ("122000661", "1234567", "001234", None)),
]

MICR_MISREADS: List[Tuple[bytes, Optional[int], str]] = [
    (b"", None, "nothing read"),
    (b"  \r\n", None, "nothing read"),
    (b"T12200?661T 1234U", 6, "'?' is no E-13B character"),
    (b"T122000661T \xe91234U", 12, "is no E-13B character"),
    (b"122000661 1234U", None, "0 transit symbols"),
    (b"T122000661 1234U", 0, "1 transit symbols"),
    (b"T1T2T3T", 4, "4 transit symbols"),
    (b"TT 1234U", 0, "no routing number"),
    (b"T1220U0661T", 5, "'U' inside the transit field"),
    (b"T122000661T 1234U A00001", 18, "amount field is not closed"),
    (b"T122000661T 1234U A00001A 5", 25, "after the amount field"),
    (b"T122000661T 1234U A12-3A", 18, "holds no amount"),
]


@pytest.mark.parametrize("raw, symbols, fields", GOOD_MICR)
def test_micr_fields(
    raw: bytes, symbols: Optional[MicrSymbols], fields: Tuple[str, Optional[str], Optional[str], Optional[int]]
) -> None:
    line = parse_micr(raw, symbols)
    assert (line.routing, line.account, line.serial, line.amount) == fields
    assert line.raw == raw


@pytest.mark.parametrize("raw, position, reason", MICR_MISREADS)
def test_micr_misreads(raw: bytes, position: Optional[int], reason: str) -> None:
    with pytest.raises(MicrReadError) as misread:
        parse_micr(raw)
    e = misread.value
    assert (e.raw, e.position) == (raw, position)
    assert reason in e.reason, e.reason
    assert isinstance(e, prtstack.MisreadError) and isinstance(e, prtstack.Error)


@pytest.mark.parametrize(
    "routing, valid", [("122000661", True), ("122000662", False), ("123456789", False), ("12345-678", None)]
)
def test_routing_check_digit(routing: str, valid: Optional[bool]) -> None:
    assert parse_micr(f"T{routing}T 1U".encode()).routing_check is valid


@pytest.mark.parametrize(
    "kwargs", [{"transit": ""}, {"transit": "T", "on_us": "T"}, {"dash": "1"}, {"amount": " "}, {"unnamed": "T"}]
)
def test_micr_symbols_need_characters_of_their_own(kwargs: dict) -> None:  # type: ignore[type-arg]
    with pytest.raises(ValueError):
        MicrSymbols(**kwargs)


def test_reads_through_the_printer(printer: prtstack.Printer, sim: Sim) -> None:
    with printer.transaction():
        sim.command("stripe %B4711^MUELLER/HANS^2512?;4711=2512?")
        stripe = printer.read_stripe()
        assert [t.number for t in stripe] == [1, 2] and stripe.raw.startswith(b"%B4711")
        sim.command("stripe ;12A4?")
        with pytest.raises(StripeReadError) as misread:
            printer.read_stripe()
        assert (misread.value.raw, misread.value.position) == (b";12A4?", 3)
        # Each MICR read takes the next line the emulator was given: first the one it
        # started with.
        sim.command("micr T122000661T 1234567890U 1001 A0000012550A")
        assert printer.read_micr().account == "0421"
        line = printer.read_micr()
        assert (line.routing, line.account, line.serial, line.amount) == ("122000661", "1234567890", "1001", 12550)
        sim.command("micr T1220?0661T 1234567890U")
        with pytest.raises(MicrReadError) as bad:
            printer.read_micr(1)
        assert bad.value.raw == b"T1220?0661T 1234567890U"
        # The misread took nothing from the driver: the transaction goes on.
        assert printer.read_micr_raw() == b"T1220?0661T 1234567890U"
