"""Status events, as UnifiedPOS applications know them from ``StatusUpdateEvent``: paper in
and out, cover open and closed, power off and on, each reported once when it changes.

::

    def show(event: prtstack.StatusUpdateEvent) -> None:      # runs on the watcher's thread
        print(event.status.name, event.record)

    with prtstack.open(1) as printer:
        subscription = printer.on_status(show)
        ...
        subscription.cancel()

    async with prtstack.aio.AsyncPrinter(1) as printer:
        async for event in printer.watch():
            if event.status is prtstack.StatusUpdate.PAPER_IN:
                ...

Where they come from. Every status the package takes from the driver, whichever call takes
it (a status call, the status of a write's exception, a transaction start, the watcher's own
poll), passes one place, the printer's status route, which turns changes into events. While a
watcher is subscribed and the application holds no transaction, a thread of the printer
polls it: a short transaction of its own, one poll, its end, every ``interval`` seconds; an
application's :meth:`~prtstack.Printer.transaction` waits for that poll to end. While the
application holds a transaction, its own calls feed the route and the watcher does not poll.
A status the watcher's poll took is kept for the application: its next
:meth:`~prtstack.Printer.status` call of that unit gets it, so the driver's one-time delivery
loses nothing to the watcher.

What the printer tells, and so what is reported:

- paper: a document inserted gives ``PAPER_IN``, "no document" gives ``PAPER_OUT``;
- cover: the printer reports the opening of its cover (or the Stop key, the same bit):
  ``COVER_OPEN``. It does not report the closing: ``COVER_OK`` comes when the printer next
  completes a print or reports another status;
- power: a printer that stops answering gives ``POWER_OFF``; a power-on reset, or an answer
  after ``POWER_OFF``, gives ``POWER_ONLINE`` (a reset that came without an off seen first
  gives both, in that order). The first reset the package sees after the open is the
  printer met afresh, not an event.
"""

import contextlib
import ctypes
import enum
import logging
import threading
import time
from collections import deque
from typing import TYPE_CHECKING, Callable, Deque, Dict, Iterator, List, Optional

from . import _lib
from .errors import Error, PrinterClosedError
from .status import PrintEvent, StatusRecord, Unit

if TYPE_CHECKING:
    from .printer import Printer

__all__ = ["StatusUpdate", "StatusUpdateEvent", "Subscription", "StatusListener"]

_log = logging.getLogger("prtstack")


class StatusUpdate(enum.IntEnum):
    """What changed, numbered as UnifiedPOS numbers its printer's status updates."""

    #: The cover was opened, or the Stop key pressed (PTR_SUE_COVER_OPEN).
    COVER_OPEN = 11
    #: The cover is closed again: the printer printed or reported since (PTR_SUE_COVER_OK).
    COVER_OK = 12
    #: No document in the printer (PTR_SUE_SLP_EMPTY).
    PAPER_OUT = 41
    #: A document was inserted (PTR_SUE_SLP_PAPEROK).
    PAPER_IN = 43
    #: The printer answers again, or went through a power-on reset (SUE_POWER_ONLINE).
    POWER_ONLINE = 2001
    #: The printer does not answer: switched off, or its line is cut (SUE_POWER_OFF).
    POWER_OFF = 2002


class StatusUpdateEvent:
    """One change of the printer's state.

    Attributes:
        status: what changed (:class:`StatusUpdate`).
        printer_id: the printer (1 to 4).
        record: the status record that told it, or None (a power change told by a
            completion code, a cover closing inferred from a completed print).
        code: the completion code that told it, or None when a record did.
        time: when the package saw it (``time.time()``).
    """

    __slots__ = ("status", "printer_id", "record", "code", "time")

    def __init__(
        self, status: StatusUpdate, printer_id: int, record: Optional[StatusRecord], code: Optional[int]
    ) -> None:
        self.status = status
        self.printer_id = printer_id
        self.record = record
        self.code = code
        self.time = time.time()

    def __repr__(self) -> str:
        told = f" record={self.record!r}" if self.record is not None else f" code={self.code}"
        return f"<StatusUpdateEvent {self.status.name} printer={self.printer_id}{told}>"


#: A function that takes the events: ``callback(event)``.
StatusListener = Callable[[StatusUpdateEvent], None]

# Codes that say the printer did not answer.
_NO_ANSWER = frozenset({1286, 1293})
# A code that says the printer was reset and reports no status.
_POR_WITHOUT_STATUS = 1299
# Codes of an exchange the printer answered without a status to collect: done, a poll with
# nothing to report, a reset. A refused call tells nothing of the printer; after the codes
# of a status its record tells.
_ANSWERED = frozenset({0, 1291, _POR_WITHOUT_STATUS})
# The longest interval between the watcher's polls.
_MOST_INTERVAL = 3600.0
# How many events a subscriber may have waiting, and how many statuses the watcher keeps for
# the application per unit: beyond these the oldest go (a listener that never returns).
_MOST_WAITING = 1024
_MOST_HELD = 32
# How long an application's transaction start waits for a watcher's poll to end: the driver's
# bound of one exchange (its link lock) with a margin. Then it goes on and meets the driver.
_POLL_GATE_S = 40.0


class Subscription:
    """A listener's place at the printer's events; :meth:`cancel` ends it."""

    def __init__(
        self, route: "StatusRoute", listener: StatusListener, interval: float, on_end: Optional[Callable[[], None]]
    ) -> None:
        self._route = route
        self._on_end = on_end
        self.listener = listener
        self.interval = interval
        self.waiting: Deque[StatusUpdateEvent] = deque(maxlen=_MOST_WAITING)
        self.active = True

    def cancel(self) -> None:
        """No more events to this listener; the watcher stops with its last listener.
        Returns at once, also when called by the listener itself."""
        self._route._unsubscribe(self)

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


class StatusRoute:
    """The one place every status the package takes passes (one per :class:`Printer`).

    Keeps the state the events are changes of, the statuses the watcher took for the
    application, and the listeners. Thread-safe; nothing here blocks on the printer.
    """

    def __init__(self, printer_id: int) -> None:
        self._printer_id = printer_id
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        # None: not known yet.
        self._paper: Optional[bool] = None
        self._cover_open = False
        self._online: Optional[bool] = None
        self._in_reset = False
        self._held: Dict[Unit, Deque[StatusRecord]] = {u: deque(maxlen=_MOST_HELD) for u in Unit}
        self._subscribers: List[Subscription] = []
        self._watcher: Optional[threading.Thread] = None
        self._closing = False
        #: Held by the watcher's poll; a transaction start of the application takes it.
        self.poll_gate = threading.Lock()

    # --- what the package took ---------------------------------------------------------------

    def took(self, record: StatusRecord, *, hold: bool = False) -> None:
        """A status record taken from the driver. ``hold``: nobody was given it (the
        watcher's poll, or a second unit's record): it waits for the next status call."""
        with self._lock:
            if hold:
                self._held[record.unit].append(record)
            events: List[StatusUpdateEvent] = []
            self._answered(events, None, record)
            if record.power_on_reset:
                self._reset(events, record, None)
            if record.unit is Unit.PRINT:
                bits = record.exception_word
                if self._cover_open and not bits & PrintEvent.STOP_OR_COVER:
                    self._cover_open = False
                    events.append(self._event(StatusUpdate.COVER_OK, record, None))
                if bits & PrintEvent.DOCUMENT_INSERTED and self._paper is not True:
                    self._paper = True
                    events.append(self._event(StatusUpdate.PAPER_IN, record, None))
                elif bits & PrintEvent.NO_DOCUMENT and self._paper is not False:
                    self._paper = False
                    events.append(self._event(StatusUpdate.PAPER_OUT, record, None))
                if bits & PrintEvent.STOP_OR_COVER and not self._cover_open:
                    self._cover_open = True
                    events.append(self._event(StatusUpdate.COVER_OPEN, record, None))
            self._post(events)

    def code(self, code: int, *, printed: bool = False) -> None:
        """A completion code of a driver call: whether the printer answered, was reset.
        ``printed``: a print the printer completed (the cover is closed)."""
        if (
            code in _ANSWERED
            and code != _POR_WITHOUT_STATUS
            and self._online is True
            and not self._in_reset
            and not (printed and self._cover_open)
        ):
            return  # the usual answer changes nothing: no lock on the status calls' path
        with self._lock:
            events: List[StatusUpdateEvent] = []
            if code in _NO_ANSWER:
                if self._online is not False:
                    self._online = False
                    events.append(self._event(StatusUpdate.POWER_OFF, None, code))
            elif code in _ANSWERED:
                self._answered(events, code, None)
                if code == _POR_WITHOUT_STATUS:
                    self._reset(events, None, code)
                if printed and self._cover_open:
                    self._cover_open = False
                    events.append(self._event(StatusUpdate.COVER_OK, None, code))
            self._post(events)

    def held(self, unit: Unit) -> Optional[StatusRecord]:
        """The oldest status the watcher took of ``unit`` and nobody was given yet."""
        waiting = self._held[unit]
        if not waiting:
            return None
        with self._lock:
            return waiting.popleft() if waiting else None

    def _event(self, status: StatusUpdate, record: Optional[StatusRecord], code: Optional[int]) -> StatusUpdateEvent:
        return StatusUpdateEvent(status, self._printer_id, record, code)

    def _answered(self, events: List[StatusUpdateEvent], code: Optional[int], record: Optional[StatusRecord]) -> None:
        if (record is not None and record.power_on_reset) or code == _POR_WITHOUT_STATUS:
            return
        self._in_reset = False
        if self._online is None:
            self._online = True
        elif self._online is False:
            self._online = True
            events.append(self._event(StatusUpdate.POWER_ONLINE, record, code))

    def _reset(self, events: List[StatusUpdateEvent], record: Optional[StatusRecord], code: Optional[int]) -> None:
        # One reset may be told twice: by the transaction start's code (1299) and by the
        # record the next poll delivers. It is new once the printer has answered without it.
        if self._in_reset:
            return
        self._in_reset = True
        if self._online is True:
            events.append(self._event(StatusUpdate.POWER_OFF, record, code))
        if self._online is not None:
            events.append(self._event(StatusUpdate.POWER_ONLINE, record, code))
        self._online = True

    def _post(self, events: List[StatusUpdateEvent]) -> None:
        if not events:
            return
        for event in events:
            _log.info("printer %d: %s", self._printer_id, event.status.name)
        for subscriber in self._subscribers:
            subscriber.waiting.extend(events)
        self._wake.notify_all()

    @contextlib.contextmanager
    def turn(self) -> Iterator[None]:
        """The application's transaction start: waits (bounded) for a watcher's poll to end
        and keeps the watcher from starting one meanwhile."""
        got = self.poll_gate.acquire(timeout=_POLL_GATE_S)
        try:
            yield
        finally:
            if got:
                self.poll_gate.release()

    # --- listeners and the watcher -----------------------------------------------------------

    def subscribe(
        self,
        listener: StatusListener,
        interval: float,
        start: Callable[[], threading.Thread],
        on_end: Optional[Callable[[], None]] = None,
    ) -> Subscription:
        """Adds a listener; the first one starts the watcher thread through ``start``.
        ``on_end`` is called on the watcher thread when the printer's close ends it."""
        if not 0 < interval <= _MOST_INTERVAL:
            raise ValueError(f"interval must be more than 0 and at most {_MOST_INTERVAL:g} seconds (got {interval!r})")
        subscription = Subscription(self, listener, interval, on_end)
        with self._lock:
            self._closing = False
            self._subscribers.append(subscription)
            if self._watcher is None or not self._watcher.is_alive():
                self._watcher = start()
        return subscription

    def _unsubscribe(self, subscription: Subscription) -> None:
        with self._lock:
            subscription.active = False
            if subscription in self._subscribers:
                self._subscribers.remove(subscription)
            self._wake.notify_all()

    def close(self) -> None:
        """The printer closes: the watcher hands out what waits, then ends with the
        subscriptions."""
        with self._lock:
            self._closing = True
            for waiting in self._held.values():
                waiting.clear()
            self._wake.notify_all()

    def dispatch_until_due(self, due: float) -> bool:
        """On the watcher thread: hands waiting events to their listeners until ``due``
        (monotonic) or until nobody listens; False when the watcher is to end."""
        while True:
            with self._lock:
                ready = [(s, list(s.waiting)) for s in self._subscribers if s.waiting]
                for s, _ in ready:
                    s.waiting.clear()
                if not ready:
                    if not self._subscribers or self._closing:
                        ended = list(self._subscribers)
                        for subscriber in ended:
                            subscriber.active = False
                        self._subscribers.clear()
                        self._closing = False
                        self._watcher = None
                        break
                    left = due - time.monotonic()
                    if left <= 0:
                        return True
                    self._wake.wait(left)
                    continue
            for subscriber, events in ready:
                for event in events:
                    if not subscriber.active:
                        break
                    try:
                        subscriber.listener(event)
                    except Exception:  # a listener's fault is its own; the others go on
                        _log.exception("printer %d: status listener %r failed", self._printer_id, subscriber.listener)
        for subscriber in ended:
            if subscriber._on_end is not None:
                try:
                    subscriber._on_end()
                except Exception:
                    _log.exception("printer %d: ending status listener %r failed", self._printer_id, subscriber.listener)
        return False

    def interval(self) -> float:
        """How often the watcher polls: the shortest interval a listener asked for."""
        with self._lock:
            return min((s.interval for s in self._subscribers), default=1.0)


def run_watcher(printer: "Printer") -> None:
    """The watcher thread's body: polls the printer while it is open and somebody listens,
    and hands the events to the listeners."""
    route = printer._route
    while True:
        try:
            _poll(printer)
        except PrinterClosedError:
            route.close()
        except Error as e:
            _log.debug("printer %d: the watcher's poll failed: %s", printer.printer_id, e)
        if not route.dispatch_until_due(time.monotonic() + route.interval()):
            return


def _poll(printer: "Printer") -> None:
    """One poll of the watcher, outside the application's transactions: a transaction of its
    own, the print unit's status (kept for the application), the end. Skipped while the
    application holds a transaction or starts one."""
    from .printer import _BEGIN_NOT_HELD, _BEGIN_REPORTS, _STATUS_WAITS, _WORDS3

    route = printer._route
    if not route.poll_gate.acquire(blocking=False):
        return
    try:
        if printer._transaction is not None:
            return
        api = _lib.api()
        with printer._using() as handle:
            code = int(api.PrtBeginTrans(handle, 0))
            route.code(code)
            if code in _BEGIN_NOT_HELD:
                return
            try:
                # A status the start or the poll reports (an error's too, whose start fails)
                # waits in the driver until the end clears it: it is collected first.
                if code in _STATUS_WAITS:
                    printer._collect(handle, code, Unit.PRINT, hold=True)
                    return
                if code not in _BEGIN_REPORTS:
                    return
                record = _WORDS3()
                length = ctypes.c_uint16(6)
                code = int(api.PrtDeviceStatus(handle, int(Unit.PRINT), 0, record, ctypes.byref(length)))
                if code == 0 and length.value == 6:
                    route.took(StatusRecord(Unit.PRINT, record[0], record[1], record[2]), hold=True)
                else:
                    route.code(code)
                    if code in _STATUS_WAITS:
                        printer._collect(handle, code, Unit.PRINT, hold=True)
            finally:
                api.PrtEndTrans(handle)
    finally:
        route.poll_gate.release()
