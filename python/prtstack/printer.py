"""A printer opened through libprtapi.so: transactions, print data, status, reads, settings."""

import ctypes
import logging
import math
import threading
import time
import warnings
from typing import Callable, Dict, List, NoReturn, Optional, Tuple, Type, Union

from . import _lib, _timeout
from .codepages import CodePage, encode
from .codes import CompletionCode, as_code
from .errors import (
    ArgumentTypeError,
    BusyError,
    Error,
    NotConfiguredError,
    PortUnavailableError,
    PrinterClosedError,
    PrinterError,
    PrinterStatusError,
    exception_class,
)
from .events import StatusListener, StatusRoute, Subscription, run_watcher
from .info import Counters, CtsMode, LineSettings, PrinterInfo, PrinterModel, RemsInfo, has_rems
from .reads import MicrLine, MicrSymbols, Stripe, parse_micr, parse_stripe
from .status import StatusRecord, Unit

# open is no part of it: ``from prtstack.printer import *`` leaves the built-in open alone.
__all__ = ["Printer", "Transaction", "set_cts_line", "Buffer"]

#: Data the write calls take: bytes, bytearray, memoryview.
Buffer = Union[bytes, bytearray, memoryview]

_INVALID_HANDLE = 0xFFFFFFFF
_WAIT_FOREVER = 0xFFFFFFFF
_OPEN_MOST = 0x7FFFFFFF  # the open's time-out is a signed 32-bit value (-1: no limit)
_MAX_WRITE = 65535  # the length word is 16 bits
# The longest single driver call of a status wait: a wait that is canceled, or whose printer
# is closed, ends within it (the driver's own wait cannot be interrupted).
_SLICE_MS = 100

_log = logging.getLogger("prtstack")
# What the write calls' components are, for the log.
_COMPONENTS = {1: "the print unit", 2: "the stripe", 9: "the REMS unit as a command"}

# Completion codes after which PrtBeginTrans leaves no transaction held.
_BEGIN_NOT_HELD = frozenset({1282, 1284, 1286, 1292, 1294})
# Codes of a transaction start that report the printer's state; the transaction is held.
_BEGIN_REPORTS = frozenset({0, 1288, 1290, 1299})
# Codes that leave a device status record waiting in the driver.
_STATUS_WAITS = frozenset({1287, 1288, 1290, 1295})
# How long the end of a background transaction waits for the last background print: the
# driver's own bounds of one write (the link lock, the room, the completion) with a margin.
_BACKGROUND_WAIT_MS = 240000
# Bits of the print unit's exception word that an exception (1288) sets: stop key or
# cover, status byte 0 bits 1 and 2, status byte 1 bit 5 on models 0x19 and 0x40.
_EXCEPTION_BITS = 0x0001 | 0x0200 | 0x0400 | 0x2000

_WORDS2 = ctypes.c_uint16 * 2
_WORDS3 = ctypes.c_uint16 * 3
_WORDS4 = ctypes.c_uint16 * 4
_READ = ctypes.c_uint8 * 1024

_ACCESS_DENIED = int(CompletionCode.ACCESS_DENIED)
_STATUS_TIMEOUT = int(CompletionCode.STATUS_TIMEOUT)
_STATUS_AVAILABLE = int(CompletionCode.STATUS_AVAILABLE)
_STATUS_PENDING = int(CompletionCode.STATUS_PENDING)


# How long the look at a port that would not open may take: as long as the open's time-out,
# within these bounds (a network connect needs a moment; more is not worth waiting).
_DIAGNOSIS_LEAST_MS = 1000
_DIAGNOSIS_MOST_MS = 3000

# The causes that get an exception of their own; the rest of those where waiting cannot
# help are a PortUnavailableError.
_NOT_CONFIGURED = 12


def _diagnose(printer_id: int, code: int, timeout: int) -> "_lib.Diagnosis":
    """Why the open failed, looked at for at most the diagnosis's bounded time."""
    limit = _DIAGNOSIS_MOST_MS if timeout < 0 else min(max(timeout, _DIAGNOSIS_LEAST_MS), _DIAGNOSIS_MOST_MS)
    diagnosis = _lib.Diagnosis()
    _lib.svc().prtsvc_diagnose_open(printer_id, code, limit, ctypes.byref(diagnosis))
    return diagnosis


def _open_error(code: int, call: str, printer_id: int, diagnosis: "_lib.Diagnosis") -> PrinterError:
    """The exception of a failed open, with the diagnosis's words."""
    text = diagnosis.text.decode(errors="replace")
    hint = diagnosis.hint.decode(errors="replace")
    cls: Type[PrinterError]
    if diagnosis.waiting_helps:
        cls = BusyError
    elif diagnosis.cause == _NOT_CONFIGURED:
        cls = NotConfiguredError
    else:
        cls = PortUnavailableError
    error = cls(code, call, printer_id=printer_id, hint=f"{text} ({hint})" if hint else text)
    error.cause = diagnosis.kind.decode(errors="replace")
    error.diagnosis = text
    error.holder_pid = diagnosis.pid or None
    return error


class Transaction:
    """The printer reserved for this process and handle, from its start to :meth:`end`.

    Made by :meth:`Printer.transaction`; use it in a ``with`` block, which ends it. Any thread
    of the process may use the printer inside it (the driver knows the process and the
    handle, not the thread).

    Attributes:
        code: what the start reported: 0, or 1299 (the printer was reset and reports no
            status), 1288 (it was reset during the start, or reports an exception) or 1290
            (a status waits); the status of the last two is in ``status``.
        status: the print unit's status record that the start reported, collected from the
            driver, or None.
        background: writes print in the background and return at once; their outcome
            comes with the next write or status call.
    """

    def __init__(
        self, printer: "Printer", code: int, background: bool, status: Optional[StatusRecord]
    ) -> None:
        self.printer = printer
        self.code: Union[CompletionCode, int] = as_code(code)
        self.background = background
        self.status = status
        self._active = True

    @property
    def printer_reset(self) -> bool:
        """The printer went through a power-on reset since the driver last saw it."""
        return self.code == CompletionCode.POR_WITHOUT_STATUS or (
            self.status is not None and self.status.power_on_reset
        )

    @property
    def active(self) -> bool:
        """The transaction has not ended (by :meth:`end`, or by closing the printer)."""
        return self._active

    def end(self) -> None:
        """Ends the transaction (PrtEndTrans). Ending it again does nothing."""
        self.printer._end_transaction(self)

    def __enter__(self) -> "Transaction":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object) -> None:
        if exc is None:
            self.end()
            return
        try:
            self.end()
        except Error as end_error:
            # The body's exception is the one to see; the failed end is noted on it.
            note = getattr(exc, "add_note", None)
            if note is not None:
                note(f"ending the transaction failed as well: {end_error}")

    def __repr__(self) -> str:
        state = "active" if self._active else "ended"
        return f"<prtstack.Transaction {state} printer={self.printer.printer_id} code={int(self.code)}>"


class _InUse:
    """``with printer._using() as handle``: the handle, and close() waits until the block ends."""

    __slots__ = ("_printer",)

    def __init__(self, printer: "Printer") -> None:
        self._printer = printer

    # Every call passes here: the condition's own lock is taken directly, and only a
    # close() that waits is woken.
    def __enter__(self) -> int:
        p = self._printer
        with p._lock:
            if p._handle is None or p._closing:
                raise PrinterClosedError(f"printer {p._printer_id} is not open")
            p._calls += 1
            return p._handle

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object) -> None:
        p = self._printer
        with p._lock:
            p._calls -= 1
            if p._calls == 0 and p._closing:
                p._cond.notify_all()
        if isinstance(exc, ctypes.ArgumentError):
            raise _argument_type_error(exc) from exc


def _argument_type_error(exc: "ctypes.ArgumentError") -> ArgumentTypeError:
    """A value that ctypes would not pass to the driver (a float for a whole number...)."""
    return ArgumentTypeError(f"the driver does not take this value: {exc}")


class Printer:
    """A printer of the driver (printer ID 1 to 4 of the configuration), opened at creation.

    >>> with prtstack.Printer(1, timeout=2.0) as printer:     # doctest: +SKIP
    ...     with printer.transaction():
    ...         printer.print_text("Balance 1.019,55\\r\\n", code_page=850)
    ...     print(printer.status())

    Opening takes the printer's port for this process: a second open anywhere fails with
    :class:`BusyError` until this one is closed. Calls that exchange data with the printer
    need a transaction (:meth:`transaction`). Every failure raises a :class:`PrinterError`
    of the completion code's class.

    Blocking calls release the interpreter: other threads run while a page prints. A signal
    (Ctrl-C) is handled when the driver call returns.

    Threads: one Printer may be shared by the threads of a process. The driver serialises
    the exchanges on the line (each write, read or status poll is whole); what it does not
    do, and neither does this class:

    - The transaction belongs to the process and handle, not to a thread: every thread's
      calls run in it, and ending it ends it for all.
    - A status record is delivered once: the thread that collects it (status(), or the
      exception of a write) takes it from the others.
    - Data longer than 65535 bytes goes in several writes, between which another thread's
      write may come; so may a code-page change between print_text's selection and its write.
    - A call waits at most 34.56 s for the line; behind a longer write it fails (a status
      call with :class:`CommunicationError`, 1286; a write with :class:`InternalError`, 1292).
    - close() waits for the calls in progress on other threads; a call started after it
      raises :class:`PrinterClosedError`.
    """

    def __init__(
        self,
        printer_id: int = 1,
        *,
        timeout: Optional[float] = _timeout.DEFAULT,
        timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
        line: Optional[LineSettings] = None,
        do_not_open: bool = False,
    ) -> None:
        """Opens printer ``printer_id`` (unless ``do_not_open``; then :meth:`open` does).

        ``timeout``: how long to retry while the port is busy, in seconds; 0 tries once,
        None retries until it opens. ``timeout_ms`` gives it in milliseconds instead.
        ``line``: line parameters instead of the configuration's.
        """
        self._printer_id = printer_id
        self._timeout_ms = _timeout.milliseconds(timeout, timeout_ms, most=_OPEN_MOST)
        self._line = line
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._handle: Optional[int] = None
        self._closing = False
        self._calls = 0
        self._transaction: Optional[Transaction] = None
        self._port = ""
        self._detail_word = 0
        # A print handed to the background whose outcome nobody has collected yet.
        self._background_unreported = False
        # Every status taken from the driver passes here, for the caller and the events.
        self._route = StatusRoute(printer_id)
        # Statuses that a status call took after its caller stopped waiting (an asyncio
        # wait that was canceled), by unit, for the next status().
        self._kept: Dict[Unit, List[StatusRecord]] = {}
        if not do_not_open:
            self.open()

    # --- properties ---------------------------------------------------------------------

    @property
    def printer_id(self) -> int:
        """The printer ID (1 to 4) in the configuration."""
        return self._printer_id

    @property
    def timeout(self) -> Optional[float]:
        """How long :meth:`open` retries while the port is busy, in seconds (None: until it opens)."""
        return _timeout.seconds(self._timeout_ms)

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        self._timeout_ms = _timeout.milliseconds(value, _timeout.DEFAULT_MS, most=_OPEN_MOST)

    @property
    def timeout_ms(self) -> Optional[int]:
        """:attr:`timeout` in milliseconds."""
        return self._timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: Optional[float]) -> None:
        self._timeout_ms = _timeout.milliseconds(_timeout.DEFAULT, value, most=_OPEN_MOST)

    @property
    def line(self) -> Optional[LineSettings]:
        """The line parameters given at open, or None for the configuration's."""
        return self._line

    @property
    def is_open(self) -> bool:
        """The printer is open."""
        return self._handle is not None

    @property
    def port(self) -> str:
        """The port the printer was last opened on, such as "COM1 (/dev/ttyUSB0)" ("" before)."""
        return self._port

    @property
    def handle(self) -> Optional[int]:
        """The driver's handle of the open printer (for calls into libprtapi.so), or None."""
        return self._handle

    @property
    def in_transaction(self) -> bool:
        """A transaction started on this object is running."""
        return self._transaction is not None

    @property
    def last_detail_word(self) -> int:
        """The detail word the driver returned from the last write (its status's detail word)."""
        return self._detail_word

    # --- opening and closing ------------------------------------------------------------

    def open(self) -> None:
        """Opens the printer (PrtOpenDevice, or PrtOpenDeviceParms with :attr:`line`).

        While the port is busy it retries for :attr:`timeout`, in short driver calls.
        """
        self._open(None)

    def _open(self, cancel: Optional[threading.Event]) -> None:
        """open(), which gives up when ``cancel`` is set: the printer is then left closed,
        even when the open that was under way succeeded."""
        with self._cond:
            if self._handle is not None:
                raise Error(f"printer {self._printer_id} is already open")
            handle = ctypes.c_uint32(_INVALID_HANDLE)
            timeout = -1 if self._timeout_ms is None else self._timeout_ms
            call = "PrtOpenDevice" if self._line is None else "PrtOpenDeviceParms"
            if isinstance(self._printer_id, bool) or not isinstance(self._printer_id, int):
                raise ArgumentTypeError(f"the printer ID is a whole number, 1 to 4 (got {self._printer_id!r})")
            if not 0 <= self._printer_id <= 0xFFFFFFFF:
                # The driver's argument is 32 bits: a larger ID would reach it cut to
                # another printer's.
                bad = CompletionCode.INVALID_PRINTER_ID
                raise exception_class(bad, call)(bad, call, printer_id=self._printer_id)
            started = time.monotonic()
            # One try first: when it fails, the diagnosis tells whether waiting can help,
            # and only then does the open wait out its time-out.
            try:
                code = self._open_device(handle, 0)
            except ctypes.ArgumentError as e:
                raise _argument_type_error(e) from e
            if code == CompletionCode.ALREADY_OPEN:
                diagnosis = _diagnose(self._printer_id, code, timeout)
                if diagnosis.waiting_helps:
                    code = self._retry_open(handle, started, timeout, diagnosis, cancel)
                if cancel is not None and cancel.is_set():
                    if code == 0:
                        _lib.api().PrtCloseDevice(handle.value)
                    _log.debug("printer %s: open canceled", self._printer_id)
                    return
                if code == CompletionCode.ALREADY_OPEN:
                    error = _open_error(code, call, self._printer_id, diagnosis)
                    _log.info("printer %s: open failed: %s", self._printer_id, error)
                    raise error
            if code != 0:
                error = exception_class(code, call)(code, call, printer_id=self._printer_id)
                _log.info("printer %s: open failed: %s", self._printer_id, error)
                raise error
            self._handle = int(handle.value)
            self._closing = False
            self._port = self._port_name()
            _log.info("printer %s opened on %s", self._printer_id, self._port or "its configured port")

    def _retry_open(
        self,
        handle: "ctypes.c_uint32",
        started: float,
        timeout: int,
        diagnosis: "_lib.Diagnosis",
        cancel: Optional[threading.Event],
    ) -> int:
        """Retries the open of a busy port until ``timeout`` ms after ``started`` (-1: no
        limit), in driver calls of at most _SLICE_MS, so that a cancel ends it within one and
        the driver's open lock is given up between them."""
        deadline = None if timeout < 0 else started + timeout / 1000
        _log.info(
            "printer %s: %s; retrying for %s",
            self._printer_id,
            diagnosis.text.decode(errors="replace"),
            "as long as it takes" if deadline is None else f"{max(0.0, deadline - time.monotonic()):.3f} s",
        )
        while True:
            left = _SLICE_MS
            if deadline is not None:
                left = min(left, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
            code = self._open_device(handle, left)
            if code != CompletionCode.ALREADY_OPEN or (cancel is not None and cancel.is_set()):
                return code
            if deadline is not None and time.monotonic() >= deadline:
                return code

    def _port_name(self) -> str:
        """"COM1 (rfc2217://host:port)": the port the printer was opened on, as configured."""
        port = _lib.Port()
        if _lib.svc().prtsvc_port_config(self._printer_id, ctypes.byref(port)) != 0:
            return "" if self._line is None else f"COM{self._line.com_port}"
        device = port.device.decode(errors="replace")
        if self._line is not None and self._line.com_port != port.com:
            return f"COM{self._line.com_port}"
        return f"COM{port.com} ({device})" if device else f"COM{port.com}"

    def _open_device(self, handle: "ctypes.c_uint32", timeout: int) -> int:
        api = _lib.api()
        if self._line is None:
            return int(api.PrtOpenDevice(ctypes.byref(handle), self._printer_id, timeout))
        line = self._line
        return int(
            api.PrtOpenDeviceParms(
                ctypes.byref(handle),
                self._printer_id,
                timeout,
                line.com_port,
                line.baud_rate,
                line.stop_bits,
                line.code_page,
            )
        )

    def close(self) -> None:
        """Closes the printer (PrtCloseDevice); a transaction still running ends with it.

        Waits for the calls that other threads have in progress. Closing a closed printer
        does nothing.
        """
        with self._cond:
            if self._handle is None or self._closing:
                return
            self._closing = True
            while self._calls:
                self._cond.wait()
            handle = self._handle
            self._handle = None
            self._kept.clear()
            if self._transaction is not None:
                self._transaction._active = False
                self._transaction = None
        self._route.close()
        code = int(_lib.api().PrtCloseDevice(handle))
        _log.info("printer %s closed (%s)", self._printer_id, code)
        if code != 0:
            self._raise(code, "PrtCloseDevice", handle)

    def __enter__(self) -> "Printer":
        if self._handle is None:
            self.open()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            try:
                # As for a file: the printer should have been closed (close(), or a with block).
                warnings.warn(f"unclosed printer {self!r}", ResourceWarning, source=self)
            finally:
                try:
                    _lib.api().PrtCloseDevice(handle)
                except Exception:  # the interpreter may be shutting down
                    pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        if self._transaction is not None:
            state += ", in transaction"
        port = f" on {self._port}" if self._port else ""
        return f"<prtstack.Printer {self._printer_id}{port} {state}>"

    # --- calls --------------------------------------------------------------------------

    def _using(self) -> "_InUse":
        """The open handle, counted as in use until the block ends (close() waits for it)."""
        return _InUse(self)

    def _collect(self, handle: int, code: int, unit: Unit, *, hold: bool = False) -> Optional[StatusRecord]:
        """The status record that a code says waits in the driver, taken from it."""
        # 1295 does not say which unit's status waits: both are collected (a unit without
        # one is polled once), and the one that reports something is given.
        units = [unit] if code != CompletionCode.STATUS_PENDING else [Unit.PRINT, Unit.REMS]
        found: Optional[StatusRecord] = None
        for u in units:
            record = _WORDS3()
            length = ctypes.c_uint16(6)
            result = _lib.api().PrtDeviceStatus(handle, int(u), 0, record, ctypes.byref(length))
            if result != 0 or length.value != 6:
                continue
            got = StatusRecord(u, record[0], record[1], record[2])
            if found is None or (not any(found.words) and any(got.words)):
                if found is not None:
                    self._route.took(found, hold=True)
                found = got
            else:
                self._route.took(got, hold=True)
        if found is not None:
            # ``hold``: taken by nobody's call (the watcher's poll); kept for the next one.
            self._route.took(found, hold=hold)
        return found

    def _raise(
        self,
        code: int,
        call: str,
        handle: int,
        *,
        unit: Unit = Unit.PRINT,
        bytes_written: int = 0,
        data: Optional[bytes] = None,
        hint: str = "",
    ) -> NoReturn:
        error = self._error(code, call, handle, unit=unit, bytes_written=bytes_written, data=data, hint=hint)
        _log.debug("printer %s: %s", self._printer_id, error)
        raise error

    def _error(
        self,
        code: int,
        call: str,
        handle: int,
        *,
        unit: Unit = Unit.PRINT,
        bytes_written: int = 0,
        data: Optional[bytes] = None,
        hint: str = "",
    ) -> PrinterError:
        """The exception of a failed call, with the status record it reports collected."""
        self._route.code(code)
        cls = exception_class(code, call)
        if cls is PrinterStatusError:
            status = self._collect(handle, code, unit) if code in _STATUS_WAITS else None
            return PrinterStatusError(
                code,
                call,
                printer_id=self._printer_id,
                hint=hint,
                bytes_written=bytes_written,
                status=status,
                data=data,
            )
        if not hint and code == _ACCESS_DENIED and call != "PrtBeginTrans" and self._transaction is None:
            hint = "no transaction runs on this printer object: use printer.transaction()"
        return cls(code, call, printer_id=self._printer_id, hint=hint, bytes_written=bytes_written)

    def _check(self, code: int, call: str, handle: int, *, unit: Unit = Unit.PRINT) -> None:
        if code != 0:
            self._raise(code, call, handle, unit=unit)

    # --- transactions -------------------------------------------------------------------

    def transaction(self, *, background: bool = False) -> Transaction:
        """Starts a transaction (PrtBeginTrans) and returns it; use it in a ``with`` block.

        The start checks the printer: a printer switched off and on since the driver last
        saw it gives a transaction whose ``printer_reset`` is true. A start that fails
        raises, and leaves no transaction (one the driver kept is ended first): BusyError
        when a transaction already runs on this printer, CommunicationError when the
        printer does not answer, RefusedError when the configured code page cannot be
        selected.

        ``background``: writes return at once and print in the background. The end of
        such a transaction waits for the last background print and raises its failure
        (PrinterStatusError, CommunicationError) once the transaction has ended.
        """
        api = _lib.api()
        with self._using() as handle, self._route.turn():
            code = int(api.PrtBeginTrans(handle, 1 if background else 0))
            self._route.code(code)
            if code in _BEGIN_REPORTS:
                status = self._collect(handle, code, Unit.PRINT) if code in _STATUS_WAITS else None
                transaction = Transaction(self, code, background, status)
                with self._cond:
                    self._transaction = transaction
                if transaction.printer_reset:
                    _log.info("printer %s: transaction started (%s): the printer was reset", self._printer_id, code)
                else:
                    _log.debug(
                        "printer %s: transaction started (%s)%s",
                        self._printer_id,
                        code,
                        ", printing in the background" if background else "",
                    )
                if status is not None:
                    _log.debug("printer %s: status at the start: %s", self._printer_id, status)
                return transaction
            hint = ""
            if code == _ACCESS_DENIED:
                hint = (
                    "a transaction already runs on this printer object"
                    if self._transaction is not None
                    else "another thread or handle of this process holds the printer's transaction"
                )
            # The status that the failure reports can be collected only inside the
            # transaction (its end clears it): the exception is made first.
            error = self._error(code, "PrtBeginTrans", handle, hint=hint)
            if code not in _BEGIN_NOT_HELD:
                api.PrtEndTrans(handle)
            _log.debug("printer %s: transaction start failed: %s", self._printer_id, error)
            raise error

    def _end_transaction(self, transaction: Transaction) -> None:
        with self._cond:
            if not transaction._active or self._transaction is not transaction:
                transaction._active = False
                return
        with self._using() as handle:
            # The driver drops the outcome of the last background print at the end: it is
            # waited for and collected first, and a failure is raised once the end is made.
            failure = self._collect_background(handle) if transaction.background else None
            code = int(_lib.api().PrtEndTrans(handle))
            _log.debug("printer %s: transaction ended (%s)", self._printer_id, code)
            with self._cond:
                transaction._active = False
                if self._transaction is transaction:
                    self._transaction = None
            self._check(code, "PrtEndTrans", handle)
            if failure is not None:
                raise failure

    def _collect_background(self, handle: int) -> Optional[Error]:
        """Waits for the last background print and collects its outcome: the error to raise
        when it failed, None when it printed or nothing was left to collect."""
        with self._cond:
            if not self._background_unreported:
                return None
            self._background_unreported = False
        record = _WORDS3()
        length = ctypes.c_uint16(6)
        code = int(_lib.api().PrtDeviceStatus(handle, int(Unit.PRINT), _BACKGROUND_WAIT_MS, record, ctypes.byref(length)))
        call = "PrtWriteDevice"
        hint = "the last background print of the transaction failed"
        if code == _STATUS_TIMEOUT or (code == 0 and length.value != 6):
            return None
        self._route.code(code)
        if code != 0:
            return exception_class(code, call)(code, call, printer_id=self._printer_id, hint=hint)
        status = StatusRecord(Unit.PRINT, record[0], record[1], record[2])
        self._route.took(status)
        if status.error_word != 0:
            failed = int(CompletionCode.DEVICE_ERROR)
        elif status.exception_word & _EXCEPTION_BITS:
            failed = int(CompletionCode.DEVICE_EXCEPTION)
        else:
            return None
        return PrinterStatusError(failed, call, printer_id=self._printer_id, hint=hint, status=status)

    # --- print data ---------------------------------------------------------------------

    def _write(self, data: Buffer, component: int, unit: Unit) -> int:
        payload = bytes(data)
        if not payload:
            return 0
        api = _lib.api()
        with self._using() as handle:
            done = 0
            while done < len(payload):
                chunk = payload[done : done + _MAX_WRITE]
                length = ctypes.c_uint16(len(chunk))
                code = int(api.PrtWriteDevice(handle, component, chunk, ctypes.byref(length)))
                self._detail_word = int(length.value)
                _log.debug(
                    "printer %s: wrote %d bytes to %s (%s)", self._printer_id, len(chunk), _COMPONENTS[component], code
                )
                transaction = self._transaction
                if component == 1 and transaction is not None and transaction.background:
                    # 0 or 1290: handed to the background (1290 reports an earlier print's
                    # status with it), its outcome still to be collected. 1295: refused,
                    # nothing changes. Any other code is the outcome of the earlier print.
                    if code != _STATUS_PENDING:
                        with self._cond:
                            self._background_unreported = code in (0, _STATUS_AVAILABLE)
                if code != 0:
                    self._raise(code, "PrtWriteDevice", handle, unit=unit, bytes_written=done)
                self._route.code(code, printed=component == 1 and (transaction is None or not transaction.background))
                done += len(chunk)
            return done

    def write(self, data: Buffer) -> int:
        """Sends print data to the print unit (PrtWriteDevice) and returns its length.

        Returns once the printer has completed the data (in a background transaction, at
        once). Text, control bytes and the printer's escape sequences go as they are.
        """
        return self._write(data, 1, Unit.PRINT)

    def print_text(self, text: str, *, code_page: Optional[int] = None, errors: str = "strict") -> int:
        """Prints ``text`` converted to the printer's code page; returns the bytes sent.

        ``code_page``: select this page first (print mode 1) when the printer uses another;
        None keeps the printer's current page. Characters the page lacks raise
        :class:`TextEncodingError` before anything is sent (``errors="replace"`` prints
        "?" for them).
        """
        with self._using() as handle:
            if code_page is None:
                page, _ = self._get_cp(handle)
                data = encode(text, page, errors)
            else:
                data = encode(text, code_page, errors)
                page, _ = self._get_cp(handle)
                if (page or 437) != (int(code_page) or 437):
                    self.set_code_page(code_page)
            return self.write(data)

    def write_stripe(self, data: Buffer) -> int:
        """Writes up to 248 bytes on the magnetic stripe of the document in the REMS unit."""
        return self._write(data, 2, Unit.REMS)

    def send_rems_command(self, command: Buffer) -> int:
        """Sends a raw command (1B 5B 63 ...) to the REMS unit, unchanged."""
        return self._write(command, 9, Unit.REMS)

    # --- status and reads ---------------------------------------------------------------

    def status(
        self,
        unit: Unit = Unit.PRINT,
        *,
        timeout: Optional[float] = _timeout.DEFAULT,
        timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
    ) -> Optional[StatusRecord]:
        """The unit's device status record (PrtDeviceStatus), or None when it reports nothing
        within the time-out.

        A status the printer reported during other work is delivered at once (and only
        once). Otherwise the unit is polled: ``timeout`` 0 (seconds) polls once, a positive
        value polls until a status comes or the time is up, None without limit;
        ``timeout_ms`` gives it in milliseconds instead. A longer wait is made of short
        driver calls: :meth:`close` from another thread ends it within a moment, with
        :class:`PrinterClosedError`.

        A printer that does not answer (switched off, the line broken) raises
        :class:`CommunicationError`: a status call never gives an old record for a printer
        it cannot reach.
        """
        if timeout is _timeout.DEFAULT and timeout_ms is _timeout.DEFAULT_MS:
            ms: Optional[int] = 0  # the usual single poll, without the time-out's checks
        else:
            ms = _timeout.milliseconds(timeout, timeout_ms, most=_WAIT_FOREVER - 1)
        return self._status(unit, ms, None)

    def _status(self, unit: Unit, ms: Optional[int], cancel: Optional[threading.Event]) -> Optional[StatusRecord]:
        """status() in driver calls of at most _SLICE_MS, until a status comes, the time is up
        (``ms``; None: no limit), the printer is closed or ``cancel`` is set. A status that
        comes after ``cancel`` is set is kept for the next caller."""
        with self._using() as handle:
            held = self._route.held(unit)
            if held is not None:
                return held
            if self._kept:  # rare: looked at without the lock first
                with self._cond:
                    kept = self._kept.get(unit)
                    if kept:
                        first = kept.pop(0)
                        if not kept:
                            del self._kept[unit]
                        return first
            if ms is not None and ms <= _SLICE_MS:
                return self._device_status(handle, unit, ms)
            deadline = None if ms is None else time.monotonic() + ms / 1000
            while True:
                left = _SLICE_MS
                if deadline is not None:
                    left = min(left, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
                record = self._device_status(handle, unit, left)
                if record is not None:
                    if cancel is not None and cancel.is_set():
                        self._keep(record)
                        return None
                    return record
                if cancel is not None and cancel.is_set():
                    return None
                if self._closing:
                    raise PrinterClosedError(f"printer {self._printer_id} was closed while a status call waited")
                if deadline is not None and time.monotonic() >= deadline:
                    return None

    def _keep(self, record: StatusRecord) -> None:
        """Keeps a status that a call nobody waits for any more took, for the next status()."""
        with self._cond:
            self._kept.setdefault(record.unit, []).append(record)
        _log.debug("printer %s: %s kept for the next status call", self._printer_id, record)

    def _device_status(self, handle: int, unit: Unit, ms: int) -> Optional[StatusRecord]:
        """One PrtDeviceStatus call: the record, or None when none came within ``ms``."""
        record = _WORDS3()
        length = ctypes.c_uint16(6)
        code = int(_lib.api().PrtDeviceStatus(handle, int(unit), ms, record, ctypes.byref(length)))
        if code == _STATUS_TIMEOUT:
            self._route.code(code)
            return None
        if unit == Unit.PRINT:
            # A background print's outcome goes with the print unit's status.
            with self._cond:
                self._background_unreported = False
        self._check(code, "PrtDeviceStatus", handle, unit=unit)
        status = StatusRecord(unit, record[0], record[1], record[2])
        self._route.took(status)
        _log.debug("printer %s: status: %s", self._printer_id, status)
        return status

    def on_status(
        self, listener: StatusListener, *, interval: float = 0.25, on_end: Optional[Callable[[], None]] = None
    ) -> Subscription:
        """Calls ``listener(event)`` with each :class:`StatusUpdateEvent` of the printer
        (paper in and out, cover open and closed, power off and on), on a watcher thread
        of the printer, until the returned subscription is canceled or the printer closes.

        Outside the application's transactions the watcher polls the printer every
        ``interval`` seconds; see :mod:`prtstack.events`. ``on_end``: called on the
        watcher thread after the last event when the printer's close ends the subscription.

        The watcher keeps the printer referenced: cancel the subscription or close the
        printer; the garbage collector does not end it.
        """
        if not self.is_open:
            raise PrinterClosedError(f"printer {self._printer_id} is not open")

        def start() -> threading.Thread:
            name = f"prtstack-watch-{self._printer_id}"
            thread = threading.Thread(target=run_watcher, args=(self,), name=name, daemon=True)
            thread.start()
            return thread

        return self._route.subscribe(listener, interval, start, on_end)

    def _read(self, call: str, unit: Unit, argument: int) -> bytes:
        api = _lib.api()
        with self._using() as handle:
            buffer = _READ()
            length = ctypes.c_uint16(len(buffer))
            fn = api.PrtReadDevice if call == "PrtReadDevice" else api.PrtReqMicrDevice
            code = int(fn(handle, argument, buffer, ctypes.byref(length)))
            data = bytes(buffer[: length.value])
            if code == 0:
                return data
            self._raise(code, call, handle, unit=unit, data=data if code == _STATUS_AVAILABLE else None)

    def read(self, unit: Unit = Unit.PRINT) -> bytes:
        """Reads what the unit took from the document (PrtReadDevice).

        The REMS unit gives the magnetic stripe; the print unit's read exists on a few
        models only (others refuse it with 1289). A read that also reports a status raises
        :class:`PrinterStatusError` with the data in its ``data``.
        """
        return self._read("PrtReadDevice", unit, int(unit))

    def read_stripe(self) -> Stripe:
        """Reads the magnetic stripe of the document in the REMS unit, into its tracks.

        Raises :class:`StripeReadError` (with the bytes in ``raw``) when the data is no
        sound ISO/IEC 7811 track; ``read(Unit.REMS)`` gives the bytes as they are.
        """
        return parse_stripe(self._read("PrtReadDevice", Unit.REMS, int(Unit.REMS)))

    def read_micr(self, option: int = 0, *, symbols: Optional[MicrSymbols] = None) -> MicrLine:
        """Reads the MICR line (cheque line) of the document (PrtReqMicrDevice, option 0 to
        3), into its E-13B fields.

        ``symbols``: the characters the reader reports for the E-13B symbols, when not the
        usual letters. Raises :class:`MicrReadError` (with the bytes in ``raw``) for a
        misread line; :meth:`read_micr_raw` gives the bytes as they are.
        """
        return parse_micr(self.read_micr_raw(option), symbols)

    def read_micr_raw(self, option: int = 0) -> bytes:
        """Reads the MICR line as the reader delivered it (PrtReqMicrDevice, option 0 to 3)."""
        return self._read("PrtReqMicrDevice", Unit.REMS, option)

    # --- identification, counters, settings ---------------------------------------------

    def _env(self, handle: int, unit: int, variable: int) -> Tuple[int, int, int, int]:
        words = _WORDS4()
        code = int(_lib.api().PrtGetEnvVars(handle, unit, words, variable))
        self._check(code, "PrtGetEnvVars", handle)
        return (words[0], words[1], words[2], words[3])

    def _get_cp(self, handle: int) -> Tuple[int, int]:
        words = _WORDS2()
        self._check(int(_lib.api().PrtGetCP(handle, words)), "PrtGetCP", handle)
        return (words[0], words[1])

    def info(self) -> PrinterInfo:
        """Model, level and features, the REMS unit, and the code page in use.

        The identification comes from the printer's last power-on-reset status as the driver
        saw it: a printer that no transaction has met yet is ``NOT_IDENTIFIED``.
        """
        with self._using() as handle:
            model = self._env(handle, 1, 3)[0]
            por = self._env(handle, 1, 1)[0]
            level = self._env(handle, 1, 2)[0]
            features = self._env(handle, 1, 4)[0]
            rems = None
            if has_rems(model, por):
                rems = RemsInfo(
                    level=self._env(handle, 2, 2)[0],
                    features=self._env(handle, 2, 4)[0],
                    por_status=self._env(handle, 2, 1)[0],
                    attributes=self._env(handle, 2, 48)[0],
                )
            page, mode = self._get_cp(handle)
        try:
            named_model: Union[PrinterModel, int] = PrinterModel(model)
        except ValueError:
            named_model = model
        return PrinterInfo(
            printer_id=self._printer_id,
            model=named_model,
            level=level,
            features=features,
            por_status=por,
            rems=rems,
            code_page=_page(page),
            print_mode=mode,
        )

    def counters(self, unit: Unit = Unit.PRINT) -> Counters:
        """The unit's event counters since the last read, which clears them."""
        with self._using() as handle:
            return Counters(*self._env(handle, int(unit), 0))

    @property
    def code_page(self) -> Union[CodePage, int]:
        """The code page the printer uses (0: its default); setting it selects print mode 1."""
        with self._using() as handle:
            return _page(self._get_cp(handle)[0])

    @code_page.setter
    def code_page(self, page: int) -> None:
        self.set_code_page(page)

    @property
    def print_mode(self) -> int:
        """The print mode (1 to 8) of the code page in use."""
        with self._using() as handle:
            return self._get_cp(handle)[1]

    def set_code_page(self, page: int, mode: int = 1) -> None:
        """Selects a code page and print mode (PrtSetCP), downloading the page when needed."""
        with self._using() as handle:
            self._check(int(_lib.api().PrtSetCP(handle, int(page), mode)), "PrtSetCP", handle)

    @property
    def rems_attributes(self) -> int:
        """The REMS unit's attribute word (bits 0..6; setting it sends it to the unit)."""
        with self._using() as handle:
            return self._env(handle, 2, 48)[0]

    @rems_attributes.setter
    def rems_attributes(self, value: int) -> None:
        with self._using() as handle:
            word = ctypes.c_uint16(value & 0xFFFF)
            code = int(_lib.api().PrtSetEnvVars(handle, ctypes.byref(word), 48))
            self._check(code, "PrtSetEnvVars", handle, unit=Unit.REMS)

    def reset_driver(self) -> None:
        """Breaks and resets the link (PrtResetDriver), where the printer asked for it.

        Only a model 0xD0 printer with feature bit 0x40 whose last status carried bit 0x10
        allows it; the driver refuses every other case with 1294.
        """
        with self._using() as handle:
            self._check(int(_lib.api().PrtResetDriver(handle)), "PrtResetDriver", handle)


def _page(page: int) -> Union[CodePage, int]:
    try:
        return CodePage(page)
    except ValueError:
        return page


def open(
    printer_id: int = 1,
    *,
    timeout: Optional[float] = _timeout.DEFAULT,
    timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
    line: Optional[LineSettings] = None,
) -> Printer:
    """Opens a printer: ``prtstack.open(1, timeout=2.0)``; see :class:`Printer`."""
    return Printer(printer_id, timeout=timeout, timeout_ms=timeout_ms, line=line)


def set_cts_line(mode: CtsMode) -> None:
    """Fixes how the driver uses RTS (PrtSetCTSLine), before the machine's first open.

    The mode is fixed once any printer has been opened (or it has been set): later calls
    raise :class:`InternalError` (1292).
    """
    try:
        code = int(_lib.api().PrtSetCTSLine(mode))
    except ctypes.ArgumentError as e:
        raise _argument_type_error(e) from e
    if code != 0:
        hint = "the mode is fixed once a printer has been opened" if code == CompletionCode.INTERNAL_ERROR else ""
        raise exception_class(code, "PrtSetCTSLine")(code, "PrtSetCTSLine", hint=hint)

