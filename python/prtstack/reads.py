"""What the REMS unit reads, parsed: the tracks of a magnetic stripe and the fields of a
cheque's E-13B MICR line. The raw bytes stay with the result.

Stripe tracks follow the ISO/IEC 7811 character sets, as the reader delivers them in ASCII:

- track 1, alphanumeric (6-bit): ``%`` ... ``?``, characters 0x20 to 0x5F, fields split by ``^``;
- tracks 2 and 3, numeric (4-bit): ``;`` ... ``?``, characters 0x30 to 0x3F, fields split by ``=``;
- the longitudinal redundancy check (LRC) after the end sentinel, where the reader gives it.

>>> stripe = parse_stripe(b";4711000012345=2512?")
>>> stripe.track(2).fields
('4711000012345', '2512')

A MICR line has digits, spaces and the four E-13B symbols, which the reader reports as
letters: by default transit ``T`` (or ``t``), on-us ``U`` (or ``o``, ``O``, ``u``), amount ``A``
(or ``a``, ``$``) and dash ``-``, and ``<`` for a symbol the reader does not tell apart;
:class:`MicrSymbols` names another reader's letters.

>>> line = parse_micr(b"T122000661T 1234567890U 1001 A0000012550A")
>>> line.routing, line.account, line.serial, line.amount
('122000661', '1234567890', '1001', 12550)

Anything the reader could not have read that way raises :class:`StripeReadError` or
:class:`MicrReadError` (both a :class:`MisreadError`), which carry the raw bytes, the position
and the reason.
"""

from typing import Iterator, List, Optional, Tuple

from .errors import Error

__all__ = [
    "MisreadError",
    "StripeReadError",
    "MicrReadError",
    "Track",
    "Stripe",
    "MicrSymbols",
    "MicrLine",
    "parse_stripe",
    "parse_micr",
]


class MisreadError(Error, ValueError):
    """The reader delivered data that cannot be what a stripe or a cheque line holds: the
    document was read badly (or not at all), and is to be read again.

    Attributes:
        raw: the bytes the printer delivered.
        position: where in ``raw`` the fault was found (None: the data as a whole).
        reason: the fault in words.
    """

    what = "read"

    def __init__(self, reason: str, raw: bytes, position: Optional[int] = None) -> None:
        where = "" if position is None else f" at byte {position}"
        super().__init__(f"misread {self.what}{where}: {reason} (read {raw!r})")
        self.raw = raw
        self.position = position
        self.reason = reason


class StripeReadError(MisreadError):
    """A magnetic stripe read that gives no sound ISO/IEC 7811 tracks."""

    what = "stripe"


class MicrReadError(MisreadError):
    """A MICR line that gives no sound E-13B cheque line."""

    what = "MICR line"


# --- magnetic stripe -------------------------------------------------------------------------

# Per track format: start sentinel, base of its character set, size of the set, field
# separator, the most data characters a track of that format holds (ISO/IEC 7811-2:
# 79, 40 and 107 characters with sentinels and LRC).
_ALPHA = ("%", 0x20, 64, "^")
_NUMERIC = (";", 0x30, 16, "=")
_END = "?"
_MOST_DATA = {1: 76, 2: 37, 3: 104}
# What the reader may put between tracks and around them.
_BETWEEN = frozenset(b" \t\r\n\x00")


class Track:
    """One track of a stripe.

    Attributes:
        number: 1 (alphanumeric), 2 or 3 (numeric). A numeric track is track 2, unless it
            is longer than a track 2 can be or follows another numeric track: then track 3.
        data: the characters between the sentinels.
        lrc: the LRC character's value as the reader gave it (checked), or None.
        raw: the track's bytes: sentinels, data and LRC.
    """

    __slots__ = ("number", "data", "lrc", "raw")

    def __init__(self, number: int, data: str, lrc: Optional[int], raw: bytes) -> None:
        self.number = number
        self.data = data
        self.lrc = lrc
        self.raw = raw

    @property
    def separator(self) -> str:
        """The field separator of the track's format: ``^`` on track 1, ``=`` on 2 and 3."""
        return _ALPHA[3] if self.number == 1 else _NUMERIC[3]

    @property
    def fields(self) -> Tuple[str, ...]:
        """The data split at the field separators."""
        return tuple(self.data.split(self.separator))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Track):
            return NotImplemented
        return (self.number, self.data, self.lrc, self.raw) == (other.number, other.data, other.lrc, other.raw)

    def __repr__(self) -> str:
        return f"Track({self.number}, {self.data!r}, lrc={self.lrc!r})"


class Stripe:
    """A magnetic stripe as read: its tracks, and the bytes the printer delivered."""

    __slots__ = ("raw", "tracks")

    def __init__(self, raw: bytes, tracks: Tuple[Track, ...]) -> None:
        self.raw = raw
        self.tracks = tracks

    def track(self, number: int) -> Optional[Track]:
        """Track ``number`` (1 to 3), or None when the stripe has none of that number."""
        return next((t for t in self.tracks if t.number == number), None)

    def __iter__(self) -> Iterator[Track]:
        return iter(self.tracks)

    def __len__(self) -> int:
        return len(self.tracks)

    def __repr__(self) -> str:
        return f"Stripe({list(self.tracks)!r}, raw={self.raw!r})"


def _lrc(start: int, data: bytes, base: int, size: int) -> int:
    """The LRC character: the exclusive or of the characters' values, sentinels included."""
    value = 0
    for byte in (start, *data, ord(_END)):
        value ^= byte - base
    return base + (value & (size - 1))


def parse_stripe(raw: bytes) -> Stripe:
    """The tracks of a stripe read; raises :class:`StripeReadError` for a misread."""
    raw = bytes(raw)
    tracks: List[Track] = []
    numbers: List[int] = []
    i = 0
    while i < len(raw):
        byte = raw[i]
        if byte in _BETWEEN:
            i += 1
            continue
        if chr(byte) == _ALPHA[0]:
            start, base, size, _ = _ALPHA
            number = 1
        elif chr(byte) == _NUMERIC[0]:
            start, base, size, _ = _NUMERIC
            number = 2
        else:
            raise StripeReadError(f"byte 0x{byte:02X} outside a track (no start sentinel before it)", raw, i)
        end = raw.find(_END.encode(), i + 1)
        if end < 0:
            raise StripeReadError(f"track starting with {start!r} has no end sentinel '?'", raw, i)
        data = raw[i + 1 : end]
        for k, c in enumerate(data):
            if not base <= c < base + size or chr(c) in (start, _END):
                kind = "an alphanumeric" if number == 1 else "a numeric"
                raise StripeReadError(f"byte 0x{c:02X} is no character of {kind} track", raw, i + 1 + k)
        if number == 2 and (2 in numbers or 3 in numbers or len(data) > _MOST_DATA[2]):
            number = 3
        if number in numbers:
            raise StripeReadError(f"a second track {number}", raw, i)
        if len(data) > _MOST_DATA[number]:
            raise StripeReadError(
                f"track {number} has {len(data)} characters, more than its {_MOST_DATA[number]}", raw, i
            )
        expected = _lrc(ord(start), data, base, size)
        lrc: Optional[int] = None
        after = end + 1
        if after < len(raw):
            got = raw[after]
            if got == expected:
                lrc = got - base
                after += 1
            elif got not in _BETWEEN and chr(got) not in (_ALPHA[0], _NUMERIC[0]):
                raise StripeReadError(
                    f"track {number}'s LRC is {chr(got)!r}, its characters give {chr(expected)!r}", raw, after
                )
        tracks.append(Track(number, data.decode("ascii"), lrc, raw[i:after]))
        numbers.append(number)
        i = after
    if not tracks:
        raise StripeReadError("nothing read: no stripe, a blank one, or the document was not passed", raw)
    return Stripe(raw, tuple(tracks))


# --- MICR ------------------------------------------------------------------------------------


class MicrSymbols:
    """How the reader reports the four E-13B symbols: the characters that stand for each.

    The default takes the usual letters: transit ``T``/``t``, on-us ``U``/``u``/``O``/``o``,
    amount ``A``/``a``/``$``, dash ``-``. ``unnamed`` (default ``<``, as the emulator's panel
    writes cheque lines) stands for a symbol the reader does not tell apart: the first ones,
    up to the transit field's two, are taken as transit symbols, the rest as on-us symbols.
    """

    __slots__ = ("transit", "on_us", "amount", "dash", "unnamed")

    def __init__(
        self, transit: str = "Tt", on_us: str = "UuOo", amount: str = "Aa$", dash: str = "-", unnamed: str = "<"
    ) -> None:
        sets = (transit, on_us, amount, dash)
        chars = "".join(sets) + unnamed
        if any(not s for s in sets) or len(set(chars)) != len(chars) or any(c.isdigit() or c.isspace() for c in chars):
            raise ValueError("each E-13B symbol needs characters of its own, no digits or spaces")
        self.transit = transit
        self.on_us = on_us
        self.amount = amount
        self.dash = dash
        self.unnamed = unnamed

    def __repr__(self) -> str:
        return (
            f"MicrSymbols(transit={self.transit!r}, on_us={self.on_us!r}, "
            f"amount={self.amount!r}, dash={self.dash!r}, unnamed={self.unnamed!r})"
        )


class MicrLine:
    """The fields of a cheque's E-13B line, read from right to left as a cheque has them.

    Attributes:
        raw: the bytes the printer delivered.
        routing: the transit (routing) number between the two transit symbols; a dash is
            written ``-`` whatever the reader reports for it.
        account: the on-us field's account number: the part before its last on-us symbol,
            or the whole field when it has none; None when the field is empty.
        serial: the cheque's serial number: the digits after the on-us field's last on-us
            symbol, else the auxiliary on-us field left of the transit field; None when
            the line has neither.
        amount: the amount field in minor units (cents), or None when the line has none
            (it is encoded after the cheque is written, by the bank of first deposit).
        on_us: the whole on-us field, symbols written ``U``, spaces kept.
        aux_on_us: the auxiliary on-us field left of the transit field, or None.
    """

    __slots__ = ("raw", "routing", "account", "serial", "amount", "on_us", "aux_on_us")

    def __init__(
        self,
        raw: bytes,
        routing: str,
        account: Optional[str],
        serial: Optional[str],
        amount: Optional[int],
        on_us: str,
        aux_on_us: Optional[str],
    ) -> None:
        self.raw = raw
        self.routing = routing
        self.account = account
        self.serial = serial
        self.amount = amount
        self.on_us = on_us
        self.aux_on_us = aux_on_us

    @property
    def routing_check(self) -> Optional[bool]:
        """Whether a nine-digit routing number passes the ABA check digit (weights 3, 7, 1);
        None for routing numbers of other forms, which have checks of their own."""
        if len(self.routing) != 9 or not self.routing.isdigit():
            return None
        weights = (3, 7, 1) * 3
        return sum(int(d) * w for d, w in zip(self.routing, weights)) % 10 == 0

    def __repr__(self) -> str:
        return (
            f"MicrLine(routing={self.routing!r}, account={self.account!r}, serial={self.serial!r}, "
            f"amount={self.amount!r}, raw={self.raw!r})"
        )


def _digits(text: str, raw: bytes, offset: int, what: str) -> str:
    """A field's digits and dashes without its spaces."""
    out = text.replace(" ", "")
    for k, c in enumerate(text):
        if c != " " and c != "-" and not c.isdigit():
            raise MicrReadError(f"{c!r} inside the {what} field", raw, offset + k)
    return out


def parse_micr(raw: bytes, symbols: Optional[MicrSymbols] = None) -> MicrLine:
    """The fields of a MICR line; raises :class:`MicrReadError` for a misread."""
    raw = bytes(raw)
    sym = symbols or MicrSymbols()
    # One character per symbol from here on: T transit, U on-us, A amount, - dash.
    chars: List[str] = []
    transits_unnamed = 2 - sum(1 for byte in raw if chr(byte) in sym.transit)
    for k, byte in enumerate(raw):
        c = chr(byte)
        if c in sym.unnamed:
            chars.append("T" if transits_unnamed > 0 else "U")
            transits_unnamed -= 1
        elif c in sym.transit:
            chars.append("T")
        elif c in sym.on_us:
            chars.append("U")
        elif c in sym.amount:
            chars.append("A")
        elif c in sym.dash:
            chars.append("-")
        elif c.isdigit() and byte < 0x80 or c == " ":
            chars.append(c)
        elif c in "\r\n\x00":
            chars.append(" ")
        else:
            raise MicrReadError(f"{c!r} is no E-13B character: the reader could not read it", raw, k)
    text = "".join(chars)
    if not text.strip():
        raise MicrReadError("nothing read: no cheque line, or the document was not passed", raw)

    amount: Optional[int] = None
    marks = [k for k, c in enumerate(text) if c == "A"]
    if marks:
        if len(marks) != 2:
            raise MicrReadError("the amount field is not closed by a second amount symbol", raw, marks[-1])
        if text[marks[1] + 1 :].strip():
            raise MicrReadError("characters after the amount field", raw, marks[1] + 1)
        digits = _digits(text[marks[0] + 1 : marks[1]], raw, marks[0] + 1, "amount")
        if not digits.isdigit():
            raise MicrReadError("the amount field holds no amount", raw, marks[0])
        amount = int(digits)
        text = text[: marks[0]]

    transits = [k for k, c in enumerate(text) if c == "T"]
    if len(transits) != 2:
        where = transits[2] if len(transits) > 2 else (transits[0] if transits else None)
        raise MicrReadError(f"{len(transits)} transit symbols, where the transit field has two", raw, where)
    first, second = transits
    routing = _digits(text[first + 1 : second], raw, first + 1, "transit")
    if not routing.strip("-"):
        raise MicrReadError("the transit field holds no routing number", raw, first)

    aux_text = text[:first]
    aux_on_us = _digits(aux_text.replace("U", " "), raw, 0, "auxiliary on-us") or None
    on_us = text[second + 1 :]
    account: Optional[str]
    serial: Optional[str] = None
    last = on_us.rfind("U")
    if last < 0:
        account = _digits(on_us, raw, second + 1, "on-us") or None
    else:
        account = _digits(on_us[:last].replace("U", " "), raw, second + 1, "on-us") or None
        serial = _digits(on_us[last + 1 :], raw, second + 2 + last, "on-us") or None
    if serial is None and aux_on_us:
        serial = aux_on_us
    return MicrLine(raw, routing, account, serial, amount, on_us.strip(), aux_on_us)
