"""Code pages of the printers, and text converted to their bytes with Python's codecs.

>>> from prtstack import encode
>>> encode("Grüße", 850)
b'Gr\\x81\\xe1e'
"""

import codecs
import enum
from typing import Optional, Union

from .errors import Error

__all__ = ["CodePage", "codec_of", "encode", "TextEncodingError", "CodePageError"]


class CodePage(enum.IntEnum):
    """Code pages the printers know (resident or downloaded from a code-page file)."""

    #: The printer's own default page, which is 437.
    DEFAULT = 0
    CP437 = 437
    #: Greek, ISO 8859-7.
    CP813 = 813
    CP850 = 850
    #: Greek (old DOS page); Python has no codec for it.
    CP851 = 851
    CP852 = 852
    CP855 = 855
    CP857 = 857
    CP860 = 860
    CP862 = 862
    CP863 = 863
    CP864 = 864
    CP865 = 865
    CP866 = 866
    #: Urdu; Python has no codec for it.
    CP868 = 868
    CP869 = 869
    CP874 = 874
    #: OCR-A: nothing above 0x7F.
    CP876 = 876
    #: OCR-B: nothing above 0x7F.
    CP877 = 877
    CP1250 = 1250

    @property
    def codec(self) -> Optional[str]:
        """The name of the Python codec for the page, or None when Python has none."""
        return codec_of(self)


_CODECS = {0: "cp437", 813: "iso8859_7", 851: None, 868: None, 876: "ascii", 877: "ascii"}


def codec_of(page: int) -> Optional[str]:
    """The Python codec for a code page number, or None when Python has none."""
    if page in _CODECS:
        return _CODECS[page]
    try:
        return codecs.lookup(f"cp{page}").name
    except LookupError:
        return None


class CodePageError(Error, ValueError):
    """Text cannot be converted for this code page: Python has no codec for it."""

    def __init__(self, page: int) -> None:
        super().__init__(
            f"code page {page} has no Python codec: convert the text yourself and send the bytes "
            "with Printer.write(), or choose another code page"
        )
        self.code_page = page


class TextEncodingError(Error, UnicodeEncodeError):
    """A character of the text is not in the printer's code page.

    ``code_page`` is the page, ``character`` the first character missing and ``start`` its
    position in the text.
    """

    def __init__(self, page: int, codec: str, text: str, start: int, end: int) -> None:
        # The codec error's fields (start, end, reason...) as Python's own give them.
        UnicodeEncodeError.__init__(self, codec, text, start, end, f"not in code page {page}")
        self.code_page = page
        self.character = text[start]

    def __str__(self) -> str:
        ch = self.character
        return (
            f"{ch!r} (U+{ord(ch):04X}) at position {self.start} is not in code page "
            f"{self.code_page}: choose a code page that has it, or pass errors='replace'"
        )


def encode(text: str, code_page: Union[int, CodePage], errors: str = "strict") -> bytes:
    """The bytes that print ``text`` on a printer using ``code_page``.

    ``errors`` is as for :meth:`str.encode`: "strict" raises :class:`TextEncodingError` for the
    first character the page lacks, "replace" prints "?" for it.
    """
    page = int(code_page)
    codec = codec_of(page)
    if codec is None:
        raise CodePageError(page)
    try:
        return text.encode(codec, errors)
    except UnicodeEncodeError as e:
        raise TextEncodingError(page, codec, text, e.start, e.end) from None
