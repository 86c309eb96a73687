"""The exceptions of prtstack.

Everything the package raises for a printer reason derives from :class:`Error`: a program
that catches ``prtstack.Error`` misses none of them. Every driver call that fails raises a
:class:`PrinterError` of the class of its completion code::

    Error
    ├── PrinterError (OSError)  a call answered with a completion code other than 0
    │   ├── CommunicationError  no valid answer from the printer (1286, 1293)
    │   ├── PrinterStatusError  the printer reported something (1287, 1288, 1290, 1295, ...),
    │   │                       with its decoded status record in ``status``
    │   ├── RefusedError        the driver refused the call (parameters, unit, no transaction)
    │   ├── BusyError           another process, handle or transaction has the printer
    │   ├── PortUnavailableError the printer's port cannot be opened (refused, no such
    │   │   │                   device, permission...): waiting does not help
    │   │   └── NotConfiguredError  the printer has no configuration and its default port
    │   │                       cannot be opened
    │   └── InternalError       a system call failed inside the driver (1292), unknown codes
    ├── DocumentError (OSError) the document library ended a document
    ├── PrinterClosedError      a call on a printer that is not open (also an OSError and a
    │                           ValueError)
    ├── LibraryNotFoundError    libprtapi.so or libKVR8260.so could not be loaded (OSError)
    ├── CodePageError           text for a code page that Python has no codec for (also a
    │                           ValueError)
    ├── TextEncodingError       a character the code page lacks (also a UnicodeEncodeError)
    ├── InvalidArgumentError    an argument's value is refused before the driver is called,
    │                           such as a negative time-out (also a ValueError)
    └── ArgumentTypeError       an argument of the wrong type, such as a time-out in a
                                string or a float where the driver takes a whole number
                                (also a TypeError)

``Error`` itself is no OSError, so that the text errors can be UnicodeEncodeErrors as well;
the exceptions of the driver and the libraries are OSErrors as before.
"""

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Type, Union

from .codes import AT_TRANSACTION_START, CompletionCode, ErrorClass, as_code, code_class, code_name, code_text, describe

if TYPE_CHECKING:
    from .document import Prompt
    from .status import StatusRecord

__all__ = [
    "Error",
    "PrinterError",
    "CommunicationError",
    "PrinterStatusError",
    "RefusedError",
    "BusyError",
    "PortUnavailableError",
    "NotConfiguredError",
    "InternalError",
    "DocumentError",
    "PrinterClosedError",
    "LibraryNotFoundError",
    "InvalidArgumentError",
    "ArgumentTypeError",
]


class Error(Exception):
    """Base class of every exception that prtstack raises for the printer or the libraries."""

    def __init__(self, message: str) -> None:
        # One argument: an OSError beside it would take two as (errno, strerror).
        super().__init__(message)


class InvalidArgumentError(Error, ValueError):
    """An argument's value is refused before the driver is called (a negative or NaN
    time-out, one beyond what the driver takes, a time-out given twice)."""


class ArgumentTypeError(Error, TypeError):
    """An argument of a type the call does not take (a time-out in a string; a float where
    the driver takes a whole number, which ctypes refuses)."""


class PrinterError(Error, OSError):
    """A driver call answered with a completion code other than 0.

    Attributes:
        code: the completion code (a :class:`CompletionCode`, or the number for a value
            the driver does not document).
        name: the code's macro name, such as ``PRT_COMM_ERROR`` (None for an unknown value).
        text: the code's message, as the document library shows it.
        category: the :class:`ErrorClass` of the failure.
        call: the driver call that failed, such as ``PrtWriteDevice``.
        printer_id: the printer (1 to 4), when known.
        bytes_written: for writes, the bytes of earlier writes of the same call that the
            printer completed (data longer than 65535 bytes goes in several writes).
    """

    category = ErrorClass.INTERNAL

    def __init__(
        self,
        code: int,
        call: str,
        *,
        printer_id: Optional[int] = None,
        hint: str = "",
        bytes_written: int = 0,
    ) -> None:
        self.code: Union[CompletionCode, int] = as_code(code)
        self.name: Optional[str] = code_name(code)
        self.text: str = code_text(code)
        self.call = call
        self.printer_id = printer_id
        self.hint = hint
        self.bytes_written = bytes_written
        self.cause: Optional[str] = None
        self.diagnosis: Optional[str] = None
        self.holder_pid: Optional[int] = None
        super().__init__(self._message())

    def _message(self) -> str:
        where = f"{self.call} (printer {self.printer_id})" if self.printer_id else self.call
        message = f"{where}: {describe(self.code)}"
        return f"{message}; {self.hint}" if self.hint else message

    def __reduce__(self) -> Tuple[object, ...]:
        return (_rebuild, (type(self), self.__dict__.copy()))


def _rebuild(cls: Type[PrinterError], state: Dict[str, Any]) -> PrinterError:
    error = cls.__new__(cls)
    Error.__init__(error, "")
    error.__dict__.update(state)
    error.args = (error._message(),)
    return error


class CommunicationError(PrinterError):
    """No valid answer from the printer: it is switched off, the cable or the line failed."""

    category = ErrorClass.COMMUNICATION


class PrinterStatusError(PrinterError):
    """The printer reported an error, an exception or a status instead of a plain completion.

    Attributes:
        status: the unit's device status record, collected from the driver when the code
            says that one waits (1287, 1288, 1290, 1295); None when there was none to
            collect. Collecting it is what lets the next write go on (the driver refuses
            writes with 1295 while a status waits).
        data: for a read that delivered data and reported a status as well (a stripe read
            answered 1290), the data; else None.
    """

    category = ErrorClass.PRINTER_STATUS

    def __init__(
        self,
        code: int,
        call: str,
        *,
        printer_id: Optional[int] = None,
        hint: str = "",
        bytes_written: int = 0,
        status: "Optional[StatusRecord]" = None,
        data: Optional[bytes] = None,
    ) -> None:
        self.status = status
        self.data = data
        super().__init__(code, call, printer_id=printer_id, hint=hint, bytes_written=bytes_written)

    def _message(self) -> str:
        message = super()._message()
        status = getattr(self, "status", None)
        return f"{message} [{status}]" if status is not None else message


class RefusedError(PrinterError):
    """The driver refused the call: a parameter, the unit, the code page, or no transaction."""

    category = ErrorClass.REFUSED


class BusyError(PrinterError):
    """Someone else has the printer: another process or handle, or a transaction already held."""

    category = ErrorClass.BUSY


class PortUnavailableError(PrinterError):
    """An open failed (1281) and the printer's port cannot be opened: connection refused, no
    such device, permission denied, the driver's state refused... Waiting does not help, so
    the open returns at once instead of waiting out its time-out.

    Attributes (also on a :class:`BusyError` of an open):
        cause: the cause's short name: "refused", "no-device", "permission", "timeout",
            "not-configured", "state-refused"...
        diagnosis: the cause in words, such as "cannot open its port COM1
            (rfc2217://127.0.0.1:1): connection refused by 127.0.0.1:1".
        holder_pid: the process that holds the lock the open needed ("held", a stopped one
            "stopped-holder", which is no :class:`BusyError`: it lets go only when it goes
            on or ends), where the kernel names it; else None.

    Its category is that of its code (1281): the class of an open that failed.
    """

    category = ErrorClass.BUSY


class NotConfiguredError(PortUnavailableError):
    """The printer has no section in the registry, and the default port it gets cannot be
    opened."""

    category = ErrorClass.BUSY


class InternalError(PrinterError):
    """A system call failed inside the driver (1292), or it answered with an unknown code."""

    category = ErrorClass.INTERNAL


_BY_CLASS: Dict[ErrorClass, Type[PrinterError]] = {
    ErrorClass.COMMUNICATION: CommunicationError,
    ErrorClass.PRINTER_STATUS: PrinterStatusError,
    ErrorClass.REFUSED: RefusedError,
    ErrorClass.BUSY: BusyError,
    ErrorClass.INTERNAL: InternalError,
}


def class_of(code: int, call: str) -> ErrorClass:
    """The class of a failure: by the code, except 1294 at a transaction start (busy)."""
    return code_class(code, AT_TRANSACTION_START if call == "PrtBeginTrans" else 0)


def exception_class(code: int, call: str) -> Type[PrinterError]:
    """The exception class that a failed ``call`` with ``code`` raises."""
    return _BY_CLASS[class_of(code, call)]


class DocumentError(Error, OSError):
    """The document library could not start a document, or ended it.

    The library notes why it ended the document beside its message; these attributes come
    from that note, not from the message's words.

    Attributes:
        code: the completion code of the driver call that ended it (or that reported the
            printer's event), when one did.
        reason: "call-failed", "printer-event", "user", "stream" or "other"; None when the
            library noted nothing.
        call: the driver call that failed or reported the event ("PrtWriteDevice").
        page: the page the document was at (0 before the first).
        status: the printer's status record of an event (a :class:`StatusRecord`), else None.
        event: the event's name: "cover-open", "power-on-reset", "end-of-sheet", the keys,
            "paper-canceled", "monitor-canceled"; else None.
        message: the library's message (for example "PrtOpenDevice error: Printer already
            open. Another handle owns it."), when a prompt handler received it; else a
            description of the call that failed.
        prompt: the prompt whose answer ended the document (the user canceled the paper
            prompt, answered No to "Continue printing?"), when that ended it.
    """

    def __init__(
        self,
        message: str,
        code: Optional[int] = None,
        *,
        prompt: "Optional[Prompt]" = None,
        reason: Optional[str] = None,
        call: Optional[str] = None,
        page: int = 0,
        status: "Optional[StatusRecord]" = None,
        event: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code: Optional[Union[CompletionCode, int]] = None if code is None else as_code(code)
        self.prompt = prompt
        self.reason = reason
        self.call = call
        self.page = page
        self.status = status
        self.event = event


class PrinterClosedError(Error, OSError, ValueError):
    """A call on a printer that is not open, or that was closed (also a ValueError, as for files)."""


class LibraryNotFoundError(Error, OSError):
    """A library of the stack could not be found or loaded.

    Attributes:
        library: "prtapi" or "KVR8260".
        looked: every place that was tried, in order.
    """

    def __init__(self, message: str, *, library: str, looked: List[str]) -> None:
        super().__init__(message)
        self.library = library
        self.looked = list(looked)
