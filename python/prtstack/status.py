"""The device status record: three 16-bit words per unit, decoded into named bits.

The driver makes the record from the last status answer of a unit: the exception word
(events: keys, cover, document, power-on reset), the error word and the detail word. Bits
that have no meaning of their own are named after the status byte and bit they come from.
"""

import enum
from typing import List, Tuple, Union

__all__ = ["Unit", "PrintEvent", "PrintError", "RemsEvent", "RemsError", "StatusRecord"]


class Unit(enum.IntEnum):
    """A unit of the printer (the driver's component numbers for status and reads).

    PRINT (1): the print unit. REMS (2): the magnetic-stripe unit, with the MICR reader.
    """

    #: The print unit.
    PRINT = 1
    #: The REMS unit: magnetic stripe, and the MICR reader beside it.
    REMS = 2


class PrintEvent(enum.IntFlag):
    """Exception word of the print unit: what happened at the printer."""

    #: The Stop key was pressed or the cover was opened.
    STOP_OR_COVER = 1 << 0
    #: Status byte 1 bit 0, on models 0x19 and 0x40.
    STATUS_BYTE1_BIT0 = 1 << 2
    #: A document (a sheet, a passbook) is inserted.
    DOCUMENT_INSERTED = 1 << 3
    #: The Start 2 key was pressed.
    START2_KEY = 1 << 4
    #: The Start 1 key was pressed.
    START1_KEY = 1 << 5
    #: The multiuser function key was pressed.
    MULTIUSER_KEY = 1 << 6
    #: The printer went through a power-on reset.
    POR_COMPLETE = 1 << 7
    #: Multiuser function key 3 was pressed.
    MF3_KEY = 1 << 8
    #: The end of the document was reached.
    END_OF_DOCUMENT = 1 << 9
    #: Status byte 0 bit 2.
    STATUS_BYTE0_BIT2 = 1 << 10
    #: Multiuser function key 1 was pressed.
    MF1_KEY = 1 << 11
    #: Status byte 2 bit 4.
    STATUS_BYTE2_BIT4 = 1 << 12
    #: Status byte 1 bit 5, on models 0x19 and 0x40.
    STATUS_BYTE1_BIT5 = 1 << 13
    #: No document is in the printer.
    NO_DOCUMENT = 1 << 14
    #: Multiuser function key 2 was pressed.
    MF2_KEY = 1 << 15


class PrintError(enum.IntFlag):
    """Error word of the print unit: the error bits of status bytes 1 and 2."""

    STATUS_BYTE1_BIT0 = 1 << 0
    STATUS_BYTE1_BIT1 = 1 << 1
    STATUS_BYTE1_BIT2 = 1 << 2
    STATUS_BYTE1_BIT3 = 1 << 3
    STATUS_BYTE1_BIT4 = 1 << 4
    STATUS_BYTE2_BIT5 = 1 << 5
    STATUS_BYTE2_BIT6 = 1 << 6
    STATUS_BYTE2_BIT7 = 1 << 7


class RemsEvent(enum.IntFlag):
    """Exception word of the REMS unit."""

    STATUS_BYTE3_BIT0 = 1 << 0
    STATUS_BYTE3_BIT1 = 1 << 1
    STATUS_BYTE4_BIT3 = 1 << 3
    STATUS_BYTE4_BIT4 = 1 << 4
    #: The REMS unit went through a power-on reset.
    POR_COMPLETE = 1 << 7
    STATUS_BYTE2_BIT0 = 1 << 8
    STATUS_BYTE2_BIT1 = 1 << 9
    STATUS_BYTE2_BIT2 = 1 << 10
    STATUS_BYTE2_BIT3 = 1 << 11
    STATUS_BYTE2_BIT4 = 1 << 12
    STATUS_BYTE2_OR_3_BIT5 = 1 << 13
    STATUS_BYTE2_OR_3_BIT6 = 1 << 14


class RemsError(enum.IntFlag):
    """Error word of the REMS unit."""

    STATUS_BYTE3_BIT2 = 1 << 2
    STATUS_BYTE3_BIT3 = 1 << 3
    STATUS_BYTE4_BIT0 = 1 << 8
    STATUS_BYTE4_BIT1 = 1 << 9
    STATUS_BYTE4_BIT2 = 1 << 10
    STATUS_BYTE3_OR_4_BIT4 = 1 << 12
    STATUS_BYTE4_BIT5 = 1 << 13
    STATUS_BYTE4_BIT6 = 1 << 14
    STATUS_BYTE4_BIT7 = 1 << 15


def _names(flags: enum.IntFlag, kind: str) -> List[str]:
    out = []
    rest = int(flags)
    for member in type(flags):
        if member.value & rest:
            out.append(str(member.name).lower().replace("_", " "))
            rest &= ~member.value
    out.extend(f"{kind} bit {b}" for b in range(16) if rest & (1 << b))
    return out


class StatusRecord:
    """One unit's device status record, as the driver delivered it.

    ``events`` and ``errors`` are the exception and error words as flags of the unit
    (:class:`PrintEvent` and :class:`PrintError`, or :class:`RemsEvent` and
    :class:`RemsError`); the properties below answer the usual questions about the print
    unit.

    >>> st = StatusRecord(Unit.PRINT, 0x0028, 0, 0)
    >>> st.document_inserted, bool(st.events & PrintEvent.START1_KEY)
    (True, True)
    >>> print(st)
    print unit: document inserted, start1 key; no errors; detail 0x0000
    """

    __slots__ = ("unit", "exception_word", "error_word", "detail_word")

    def __init__(self, unit: Unit, exception_word: int, error_word: int, detail_word: int) -> None:
        self.unit = Unit(unit)
        self.exception_word = exception_word & 0xFFFF
        self.error_word = error_word & 0xFFFF
        self.detail_word = detail_word & 0xFFFF

    @property
    def words(self) -> Tuple[int, int, int]:
        """The three words as the driver delivered them: exception, error, detail."""
        return (self.exception_word, self.error_word, self.detail_word)

    @property
    def events(self) -> Union[PrintEvent, RemsEvent]:
        """The exception word as flags of the unit."""
        if self.unit is Unit.PRINT:
            return PrintEvent(self.exception_word)
        return RemsEvent(self.exception_word)

    @property
    def errors(self) -> Union[PrintError, RemsError]:
        """The error word as flags of the unit."""
        if self.unit is Unit.PRINT:
            return PrintError(self.error_word)
        return RemsError(self.error_word)

    def _print_bit(self, bit: PrintEvent) -> bool:
        return self.unit is Unit.PRINT and bool(self.exception_word & bit)

    @property
    def document_inserted(self) -> bool:
        """A document is in the print unit."""
        return self._print_bit(PrintEvent.DOCUMENT_INSERTED)

    @property
    def no_document(self) -> bool:
        """The print unit reported that no document is in."""
        return self._print_bit(PrintEvent.NO_DOCUMENT)

    @property
    def end_of_document(self) -> bool:
        """The print unit reached the end of the document."""
        return self._print_bit(PrintEvent.END_OF_DOCUMENT)

    @property
    def cover_open(self) -> bool:
        """The Stop key was pressed or the cover was opened (one bit for both)."""
        return self._print_bit(PrintEvent.STOP_OR_COVER)

    @property
    def power_on_reset(self) -> bool:
        """The unit went through a power-on reset: it was switched off and on, or reset."""
        return bool(self.exception_word & 0x0080)

    @property
    def keys(self) -> PrintEvent:
        """The keys of the print unit that were pressed (empty for the REMS unit)."""
        if self.unit is not Unit.PRINT:
            return PrintEvent(0)
        keys = (
            PrintEvent.START1_KEY
            | PrintEvent.START2_KEY
            | PrintEvent.MULTIUSER_KEY
            | PrintEvent.MF1_KEY
            | PrintEvent.MF2_KEY
            | PrintEvent.MF3_KEY
        )
        return PrintEvent(self.exception_word & keys)

    @property
    def has_error(self) -> bool:
        """The error word has a bit set."""
        return self.error_word != 0

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, StatusRecord):
            return NotImplemented
        return self.unit == other.unit and self.words == other.words

    def __hash__(self) -> int:
        return hash((self.unit, self.words))

    def __repr__(self) -> str:
        return (
            f"StatusRecord(Unit.{self.unit.name}, exception_word=0x{self.exception_word:04X}, "
            f"error_word=0x{self.error_word:04X}, detail_word=0x{self.detail_word:04X})"
        )

    def __str__(self) -> str:
        unit = "print unit" if self.unit is Unit.PRINT else "REMS unit"
        events = ", ".join(_names(self.events, "exception")) or "no events"
        errors = ", ".join(_names(self.errors, "error"))
        errors = f"errors: {errors}" if errors else "no errors"
        return f"{unit}: {events}; {errors}; detail 0x{self.detail_word:04X}"
