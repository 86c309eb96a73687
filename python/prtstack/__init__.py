"""prtstack: serial financial document printers from Python (libprtapi.so, libKVR8260.so).

A printer, call by call::

    import prtstack

    with prtstack.open(1, timeout=2.0) as printer:            # PrtOpenDevice ... PrtCloseDevice
        with printer.transaction() as t:                      # PrtBeginTrans ... PrtEndTrans
            if t.printer_reset:
                print("the printer was switched off and on")
            printer.print_text("Grüße aus Zürich\\r\\n", code_page=850)
            printer.write(b"\\x1bE bold \\x1bF\\r\\n\\x0c")
            stripe = printer.read_stripe()
            status = printer.status()                         # a StatusRecord, or None
        print(printer.info())                                 # model, level, REMS unit, code page

A whole document through the document library, which waits for paper and asks about the
printer's events through ``prompt``::

    with prtstack.Document("Passbook 0421", prompt=ask) as doc:   # KVR8260StartDoc ... EndDoc
        doc.print(stream)                                          # bytes or a binary file

``prtstack.open(printer_id=1, *, timeout=0, timeout_ms=0, line=None)`` is
:class:`Printer` with the printer opened. It is no part of ``__all__``: ``from prtstack
import *`` leaves the built-in ``open`` alone.

Time-outs are given as ``timeout=`` in seconds (a float; None waits without end), or as
``timeout_ms=`` in milliseconds.

Failures raise exceptions that carry the completion code, its name, its text and its class
(:class:`CommunicationError`, :class:`PrinterStatusError` with the decoded status record,
:class:`RefusedError`, :class:`BusyError`, :class:`InternalError`). Everything the package
raises for a printer reason is a :class:`prtstack.Error`. Blocking calls release the
interpreter; :mod:`prtstack.aio` has them as coroutines.

The package logs through the standard :mod:`logging` module, to the logger ``prtstack``:
opens, closes and retries of a busy port at INFO; transactions, writes with their sizes,
statuses and failures at DEBUG. Like every library it says nothing until the application
sets up logging (``logging.basicConfig(level=logging.DEBUG)``).

The libraries are loaded at first use, from the installation this package belongs to, or
from the directories in ``PRTSTACK_LIBRARY_PATH``; the driver reads ``PRT_NAMESPACE``,
``PRT_CONFIG_DIR`` and the rest of its environment then.
"""

import logging
from typing import Dict

from . import _lib
from .codepages import CodePage, CodePageError, TextEncodingError, codec_of, encode
from .codes import CompletionCode, ErrorClass, describe
from .document import Answer, Buttons, Document, Icon, Prompt, PromptHandler, set_prompt_handler
from .errors import (
    ArgumentTypeError,
    BusyError,
    CommunicationError,
    DocumentError,
    Error,
    InternalError,
    InvalidArgumentError,
    LibraryNotFoundError,
    NotConfiguredError,
    PortUnavailableError,
    PrinterClosedError,
    PrinterError,
    PrinterStatusError,
    RefusedError,
)
from .info import Counters, CtsMode, LineSettings, PrinterInfo, PrinterModel, RemsInfo
from .printer import Printer, Transaction, set_cts_line
from .printer import open as open  # noqa: A004 - exported, but kept out of __all__: see there
from .status import PrintError, PrintEvent, RemsError, RemsEvent, StatusRecord, Unit

__version__ = "1.0.0"

# The package's log says nothing until the application sets up logging.
logging.getLogger(__name__).addHandler(logging.NullHandler())

__all__ = [
    "Answer",
    "ArgumentTypeError",
    "BusyError",
    "Buttons",
    "CodePage",
    "CodePageError",
    "CommunicationError",
    "CompletionCode",
    "Counters",
    "CtsMode",
    "Document",
    "DocumentError",
    "Error",
    "ErrorClass",
    "Icon",
    "InternalError",
    "InvalidArgumentError",
    "LibraryNotFoundError",
    "LineSettings",
    "NotConfiguredError",
    "PortUnavailableError",
    "PrintError",
    "PrintEvent",
    "Printer",
    "PrinterClosedError",
    "PrinterError",
    "PrinterInfo",
    "PrinterModel",
    "PrinterStatusError",
    "Prompt",
    "PromptHandler",
    "RefusedError",
    "RemsError",
    "RemsEvent",
    "RemsInfo",
    "StatusRecord",
    "TextEncodingError",
    "Transaction",
    "Unit",
    "codec_of",
    "describe",
    "encode",
    "libraries",
    "set_cts_line",
    "set_prompt_handler",
]


def libraries() -> Dict[str, str]:
    """Loads libprtapi.so, libKVR8260.so and libprtsvc.so and returns the file each was loaded from.

    Raises :class:`LibraryNotFoundError`, which names the library and every place it looked.
    """
    _lib.api()
    _lib.kvr()
    _lib.svc()
    return _lib.loaded()
