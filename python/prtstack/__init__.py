"""prtstack: serial financial document printers from Python (libprtapi.so, libKVR8260.so).

A printer, call by call::

    import prtstack

    with prtstack.open(1, timeout_ms=2000) as printer:        # PrtOpenDevice ... PrtCloseDevice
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

Failures raise exceptions that carry the completion code, its name, its text and its class
(:class:`CommunicationError`, :class:`PrinterStatusError` with the decoded status record,
:class:`RefusedError`, :class:`BusyError`, :class:`InternalError`). Blocking calls release
the interpreter; :mod:`prtstack.aio` has them as coroutines.

The libraries are loaded at first use, from the installation this package belongs to, or
from the directories in ``PRTSTACK_LIBRARY_PATH``; the driver reads ``PRT_NAMESPACE``,
``PRT_CONFIG_DIR`` and the rest of its environment then.
"""

from typing import Dict

from . import _lib
from .codepages import CodePage, CodePageError, TextEncodingError, codec_of, encode
from .codes import CompletionCode, ErrorClass, describe
from .document import Answer, Buttons, Document, Icon, Prompt, PromptHandler, set_prompt_handler
from .errors import (
    BusyError,
    CommunicationError,
    DocumentError,
    Error,
    InternalError,
    LibraryNotFoundError,
    NotConfiguredError,
    PortUnavailableError,
    PrinterClosedError,
    PrinterError,
    PrinterStatusError,
    RefusedError,
)
from .events import StatusListener, StatusUpdate, StatusUpdateEvent, Subscription
from .info import Counters, CtsMode, LineSettings, PrinterInfo, PrinterModel, RemsInfo
from .printer import Printer, Transaction, open, set_cts_line
from .reads import (
    MicrLine,
    MicrReadError,
    MicrSymbols,
    MisreadError,
    Stripe,
    StripeReadError,
    Track,
    parse_micr,
    parse_stripe,
)
from .status import PrintError, PrintEvent, RemsError, RemsEvent, StatusRecord, Unit

__version__ = "1.0.0"

__all__ = [
    "Answer",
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
    "LibraryNotFoundError",
    "LineSettings",
    "MicrLine",
    "MicrReadError",
    "MicrSymbols",
    "MisreadError",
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
    "StatusListener",
    "StatusRecord",
    "StatusUpdate",
    "StatusUpdateEvent",
    "Stripe",
    "StripeReadError",
    "Subscription",
    "TextEncodingError",
    "Track",
    "Transaction",
    "Unit",
    "codec_of",
    "describe",
    "encode",
    "libraries",
    "open",
    "parse_micr",
    "parse_stripe",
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
