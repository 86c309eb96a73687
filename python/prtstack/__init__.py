"""prtstack: serial financial document printers from Python (libprtapi.so, libKVR8260.so).

A printer, call by call::

    import prtstack

    with prtstack.open(1, timeout=2.0) as printer:            # PrtOpenDevice ... PrtCloseDevice
        with printer.transaction() as t:                      # PrtBeginTrans ... PrtEndTrans
            if t.printer_reset:
                print("the printer was switched off and on")
            printer.print_text("Grüße aus Zürich\\r\\n", code_page=850)
            printer.write(b"\\x1bE bold \\x1bF\\r\\n\\x0c")
            stripe = printer.read_stripe()                    # a Stripe: its tracks, .raw
            cheque = printer.read_micr()                      # a MicrLine: routing, account...
            status = printer.status()                         # a StatusRecord, or None
        print(printer.info())                                 # model, level, REMS unit, code page

Time-outs are float seconds, ``timeout=``, as in pyserial (None: no limit; 0: try once);
``timeout_ms=`` in milliseconds is still taken. A bad value raises ``InvalidArgumentError``
(a :class:`ValueError`) or ``ArgumentTypeError`` (a :class:`TypeError`), both
:class:`prtstack.Error`.

The printer's status as events (UnifiedPOS's ``StatusUpdateEvent``): paper in and out, cover
open and closed, power off and on, once each; see :mod:`prtstack.events`::

    subscription = printer.on_status(lambda event: print(event.status.name))   # a thread
    async for event in async_printer.watch(): ...                                # asyncio

The same calls as coroutines, in :mod:`prtstack.aio`; two printers do not wait for each
other::

    async with prtstack.aio.AsyncPrinter(1, timeout=2.0) as printer:
        async with printer.transaction():
            await printer.print_text("Saldo 1.019,55\\r\\n", code_page=850)

A whole document through the document library, which waits for paper and asks about the
printer's events through ``prompt``::

    with prtstack.Document("Passbook 0421", prompt=ask) as doc:   # KVR8260StartDoc ... EndDoc
        doc.print(stream)                                          # bytes or a binary file

Exceptions. Everything the package raises for a printer, a library, a document, a read or
an argument of its calls derives from :class:`Error`::

    Error
    ├── PrinterError (OSError)  a driver call answered with a completion code other than 0:
    │   │                       code, name, text, category (ErrorClass), call, printer_id
    │   ├── CommunicationError  no valid answer: switched off, cable, line (1286, 1293)
    │   ├── PrinterStatusError  the printer reported something; its record in ``status``
    │   ├── RefusedError        parameters, unit, code page, no transaction
    │   ├── BusyError           another process, handle or transaction has the printer
    │   ├── PortUnavailableError  the port cannot be opened and waiting does not help
    │   │   └── NotConfiguredError  no configuration, and the default port fails
    │   └── InternalError       a system call failed in the driver (1292), unknown codes
    ├── DocumentError (OSError) the document library ended a document (reason, page, event)
    ├── MisreadError (ValueError)  a stripe or MICR read that cannot be right
    │   ├── StripeReadError
    │   └── MicrReadError
    ├── CodePageError (ValueError)  a code page Python has no codec for
    ├── TextEncodingError (UnicodeEncodeError)  text the code page cannot print
    ├── InvalidArgumentError (ValueError)  a value refused before the driver is called
    ├── ArgumentTypeError (TypeError)  an argument of the wrong type
    ├── PrinterClosedError (OSError, ValueError)  a call on a printer that is not open
    └── LibraryNotFoundError (OSError)  a library of the stack could not be loaded

Logging goes to the standard :mod:`logging` module's logger ``"prtstack"``: opens, closes,
the retries for a busy port and the status events at INFO; transactions, writes with their
sizes, statuses and failures at DEBUG. It is silent until the application configures
logging, as libraries are.

``prtstack.open(printer_id=1, *, timeout=0, timeout_ms=0, line=None)`` is :class:`Printer`
with the printer opened. It is no part of ``__all__``: ``from prtstack import *`` leaves the
built-in ``open`` alone.

The libraries are loaded at first use, from the installation this package belongs to, or
from the directories in ``PRTSTACK_LIBRARY_PATH``; the driver reads ``PRT_NAMESPACE``,
``PRT_CONFIG_DIR`` and the rest of its environment then.

What the package holds:

- printers: :class:`Printer` (also :func:`open`), :class:`Transaction`, :func:`set_cts_line`,
  :class:`LineSettings`, :class:`CtsMode`; what they tell: :class:`PrinterInfo`,
  :class:`PrinterModel`, :class:`RemsInfo`, :class:`Counters`;
- status: :class:`StatusRecord` of a :class:`Unit`, its flags :class:`PrintEvent`,
  :class:`PrintError`, :class:`RemsEvent`, :class:`RemsError`;
- events: :class:`StatusUpdateEvent`, :class:`StatusUpdate`, :class:`Subscription`,
  :data:`StatusListener`;
- reads: :class:`Stripe` of :class:`Track` objects, :class:`MicrLine`,
  :class:`MicrSymbols`, :func:`parse_stripe`, :func:`parse_micr`;
- code pages: :class:`CodePage`, :func:`encode`, :func:`codec_of`;
- completion codes: :class:`CompletionCode`, :class:`ErrorClass`, :func:`describe`;
- documents: :class:`Document`, :class:`Prompt` with :class:`Buttons`, :class:`Icon` and
  :class:`Answer`, :data:`PromptHandler`, :func:`set_prompt_handler`;
- the exceptions above; :func:`libraries` tells which library files were loaded.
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
from .events import StatusListener, StatusUpdate, StatusUpdateEvent, Subscription
from .info import Counters, CtsMode, LineSettings, PrinterInfo, PrinterModel, RemsInfo
from .printer import Printer, Transaction, set_cts_line
from .printer import open as open  # noqa: A004 - exported, but kept out of __all__: see there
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
