"""Completion codes: every driver call answers with one, 0 for success.

>>> from prtstack import CompletionCode
>>> CompletionCode(1286).text
'Communication error'
>>> CompletionCode.DEVICE_ERROR.category
<ErrorClass.PRINTER_STATUS: 'printer status'>
"""

import enum
from typing import Optional, Union

from . import _lib

__all__ = ["CompletionCode", "ErrorClass", "code_class", "code_text", "code_name", "describe"]


class ErrorClass(enum.Enum):
    """What a failed call means for the application, and the exception class it raises.

    COMMUNICATION: no valid answer from the printer (CommunicationError). PRINTER_STATUS:
    the printer reported something (PrinterStatusError, with the status record). REFUSED:
    the driver refused the call (RefusedError). BUSY: someone else has the printer
    (BusyError). INTERNAL: a system call failed in the driver (InternalError). OK: success.
    """

    #: The call succeeded.
    OK = "ok"
    #: No valid answer from the printer: switched off, cable, line (CommunicationError).
    COMMUNICATION = "communication"
    #: The printer reported something: an error, an exception, a status to collect, a reset
    #: (PrinterStatusError, with the decoded status record).
    PRINTER_STATUS = "printer status"
    #: The driver refused the call: parameters, unit, code page, no transaction (RefusedError).
    REFUSED = "refused"
    #: Someone else has the printer: another process or handle, another transaction (BusyError).
    BUSY = "busy"
    #: A system call failed inside the driver, or a code it does not document (InternalError).
    INTERNAL = "internal"


class CompletionCode(enum.IntEnum):
    """The driver's 16-bit completion codes (the ``PRT_...`` macros of prtapi.h without PRT_)."""

    OK = 0
    CP_FILE_NOT_FOUND = 2
    CP_NOT_SUPPORTED = 476
    ALREADY_OPEN = 1281
    INVALID_PARAMETERS = 1282
    BUFFER_TOO_SMALL = 1283
    INVALID_HANDLE = 1284
    INVALID_COMPONENT = 1285
    COMM_ERROR = 1286
    DEVICE_ERROR = 1287
    DEVICE_EXCEPTION = 1288
    UNSUPPORTED_COMPONENT = 1289
    STATUS_AVAILABLE = 1290
    STATUS_TIMEOUT = 1291
    INTERNAL_ERROR = 1292
    NO_POR_STATUS = 1293
    ACCESS_DENIED = 1294
    STATUS_PENDING = 1295
    CP_TRANSMIT_FAILED = 1297
    INVALID_PRINTER_ID = 1298
    POR_WITHOUT_STATUS = 1299
    REMS_ATTR_FAILED = 1300

    @property
    def text(self) -> str:
        """The message the document library shows for the code."""
        return code_text(self)

    @property
    def c_name(self) -> str:
        """The name of the code's macro in prtapi.h, such as ``PRT_COMM_ERROR``."""
        return "PRT_" + self.name

    @property
    def category(self) -> ErrorClass:
        """The class of the code when any call but a transaction start returns it."""
        return code_class(self)

    def __str__(self) -> str:
        return describe(self)


#: The call is a transaction start: 1294 there means busy, elsewhere refused.
AT_TRANSACTION_START = 1


def code_class(code: int, flags: int = 0) -> ErrorClass:
    """The class of ``code`` from the stack's one table (libprtsvc); INTERNAL for a value
    that is no completion code."""
    lib = _lib.svc()
    return ErrorClass(lib.prtsvc_class_name(lib.prtsvc_code_class(int(code), flags)).decode())


def code_text(code: int) -> str:
    """The message of a code, and "Unknown error" for a value that is not a completion code."""
    return str(_lib.svc().prtsvc_code_message(int(code)).decode())


def code_name(code: int) -> Optional[str]:
    """``PRT_COMM_ERROR`` for 1286; None for a value that is not a completion code."""
    name = _lib.svc().prtsvc_code_name(int(code))
    return None if name is None else str(name.decode())


def describe(code: Union[int, CompletionCode]) -> str:
    """One line: ``1286 PRT_COMM_ERROR (Communication error)``."""
    name = code_name(code) or "(no name)"
    text = " ".join(code_text(code).split())
    return f"{int(code)} {name} ({text})"


def as_code(code: int) -> Union[CompletionCode, int]:
    """The enum member for a completion code, the plain number for any other value."""
    try:
        return CompletionCode(code)
    except ValueError:
        return code
