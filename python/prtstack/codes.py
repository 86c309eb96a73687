"""Completion codes: every driver call answers with one, 0 for success.

>>> from prtstack import CompletionCode
>>> CompletionCode(1286).text
'Communication error'
>>> CompletionCode.DEVICE_ERROR.category
<ErrorClass.PRINTER_STATUS: 'printer status'>
"""

import enum
from typing import Optional, Union

__all__ = ["CompletionCode", "ErrorClass", "code_text", "code_name", "describe"]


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
        return _TEXTS[self]

    @property
    def c_name(self) -> str:
        """The name of the code's macro in prtapi.h, such as ``PRT_COMM_ERROR``."""
        return "PRT_" + self.name

    @property
    def category(self) -> ErrorClass:
        """The class of the code when any call but a transaction start returns it."""
        return _CLASSES[self]

    def __str__(self) -> str:
        return describe(self)


_TEXTS = {
    CompletionCode.OK: "Operation completed successfully",
    CompletionCode.CP_FILE_NOT_FOUND: "Code-page file could not be found",
    CompletionCode.CP_NOT_SUPPORTED: "Specified code-page ID is not defined\r\nor not supported on the printer",
    CompletionCode.ALREADY_OPEN: "Printer already open. Another handle owns it.",
    CompletionCode.INVALID_PARAMETERS: "Invalid parameters",
    CompletionCode.BUFFER_TOO_SMALL: "The buffer size too small",
    CompletionCode.INVALID_HANDLE: "Invalid printer handle",
    CompletionCode.INVALID_COMPONENT: "The component specified is not valid",
    CompletionCode.COMM_ERROR: "Communication error",
    CompletionCode.DEVICE_ERROR: "Printer detected an error in a requested operation",
    CompletionCode.DEVICE_EXCEPTION: "Printer detected an exception in a requested operation",
    CompletionCode.UNSUPPORTED_COMPONENT: "Unsupported component",
    CompletionCode.STATUS_AVAILABLE: "Device status available",
    CompletionCode.STATUS_TIMEOUT: "Device status is not available within the time-out",
    CompletionCode.INTERNAL_ERROR: "Internal subsistem error detected",
    CompletionCode.NO_POR_STATUS: "Device did not receive POR status",
    CompletionCode.ACCESS_DENIED: "Access to the printer is denied. Another process owns it.",
    CompletionCode.STATUS_PENDING: "Printer status is pending",
    CompletionCode.CP_TRANSMIT_FAILED: "Failed attempt to transmit code-page or font info",
    CompletionCode.INVALID_PRINTER_ID: "Invalid printer ID",
    CompletionCode.POR_WITHOUT_STATUS: "A POR status is returned without any device status",
    CompletionCode.REMS_ATTR_FAILED: "Failed attempt to transmit REMS attributes",
}

_C = CompletionCode
_CLASSES = {
    _C.OK: ErrorClass.OK,
    _C.COMM_ERROR: ErrorClass.COMMUNICATION,
    _C.NO_POR_STATUS: ErrorClass.COMMUNICATION,
    _C.DEVICE_ERROR: ErrorClass.PRINTER_STATUS,
    _C.DEVICE_EXCEPTION: ErrorClass.PRINTER_STATUS,
    _C.STATUS_AVAILABLE: ErrorClass.PRINTER_STATUS,
    _C.STATUS_TIMEOUT: ErrorClass.PRINTER_STATUS,
    _C.STATUS_PENDING: ErrorClass.PRINTER_STATUS,
    _C.CP_TRANSMIT_FAILED: ErrorClass.PRINTER_STATUS,
    _C.POR_WITHOUT_STATUS: ErrorClass.PRINTER_STATUS,
    _C.REMS_ATTR_FAILED: ErrorClass.PRINTER_STATUS,
    _C.CP_FILE_NOT_FOUND: ErrorClass.REFUSED,
    _C.CP_NOT_SUPPORTED: ErrorClass.REFUSED,
    _C.INVALID_PARAMETERS: ErrorClass.REFUSED,
    _C.BUFFER_TOO_SMALL: ErrorClass.REFUSED,
    _C.INVALID_HANDLE: ErrorClass.REFUSED,
    _C.INVALID_COMPONENT: ErrorClass.REFUSED,
    _C.UNSUPPORTED_COMPONENT: ErrorClass.REFUSED,
    _C.INVALID_PRINTER_ID: ErrorClass.REFUSED,
    # Outside a transaction start, 1294 means that this handle does not hold the
    # transaction the call needs: the call is refused. At a start it means busy.
    _C.ACCESS_DENIED: ErrorClass.REFUSED,
    _C.ALREADY_OPEN: ErrorClass.BUSY,
    _C.INTERNAL_ERROR: ErrorClass.INTERNAL,
}


def code_text(code: int) -> str:
    """The message of a code, and "Unknown error" for a value that is not a completion code."""
    try:
        return CompletionCode(code).text
    except ValueError:
        return "Unknown error"


def code_name(code: int) -> Optional[str]:
    """``PRT_COMM_ERROR`` for 1286; None for a value that is not a completion code."""
    try:
        return CompletionCode(code).c_name
    except ValueError:
        return None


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
