"""asyncio forms of the blocking calls: each runs in a worker thread while the loop goes on.

::

    async with prtstack.aio.AsyncPrinter(1, timeout=2.0) as printer:
        async with printer.transaction():
            await printer.print_text("Balance 1.019,55\\r\\n", code_page=850)
        status = await printer.status()
        async for event in printer.watch():        # paper, cover, power: prtstack.events
            print(event.status.name)

    async with prtstack.aio.AsyncDocument("Passbook 0421", prompt=ask) as doc:
        await doc.print(stream)

The driver knows the process and the handle, not the thread, so the calls of one printer
may run on different worker threads. A canceled status wait ends within a moment, and a
status it took goes to the next status call; other canceled calls (a write, a read) go on
in their thread until the driver returns them, which it does within its own bounds. A
prompt handler of an AsyncDocument may be a coroutine function: it then runs on the event
loop.
"""

import asyncio
import functools
import inspect
import logging
import threading
from typing import IO, Any, AsyncIterator, Awaitable, Callable, Coroutine, Generator, Optional, Type, TypeVar, Union, cast

from . import _timeout
from .codepages import CodePage
from .codes import CompletionCode
from .document import Answer, Document, Prompt, PromptHandler
from .events import StatusUpdateEvent
from .info import Counters, LineSettings, PrinterInfo
from .printer import Buffer, Printer, Transaction
from .reads import MicrLine, MicrSymbols, Stripe
from .status import StatusRecord, Unit

# open is no part of it: ``from prtstack.aio import *`` leaves the built-in open alone.
__all__ = ["AsyncPrinter", "AsyncTransaction", "AsyncDocument"]

T = TypeVar("T")

_log = logging.getLogger("prtstack")

# The longest finite status time-out: all 32 bits set is the driver's "no limit".
_STATUS_MOST = 0xFFFFFFFE


async def _run(fn: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))


class AsyncTransaction:
    """A transaction of an :class:`AsyncPrinter` (see :class:`~prtstack.Transaction`).

    ``async with printer.transaction() as t:`` starts it on entry and ends it on exit;
    ``t = await printer.transaction()`` starts it, and ``await t.end()`` ends it.
    """

    def __init__(self, printer: "AsyncPrinter", background: bool) -> None:
        self._printer = printer
        self._background = background
        self._transaction: Optional[Transaction] = None

    def __await__(self) -> Generator[object, None, "AsyncTransaction"]:
        return self._start().__await__()

    async def _start(self) -> "AsyncTransaction":
        if self._transaction is None:
            self._transaction = await _run(self._printer.printer.transaction, background=self._background)
        return self

    def _started(self) -> Transaction:
        if self._transaction is None:
            raise RuntimeError("the transaction has not been started: use 'async with' or await it")
        return self._transaction

    @property
    def transaction(self) -> Optional[Transaction]:
        """The :class:`~prtstack.Transaction` once started, else None."""
        return self._transaction

    @property
    def code(self) -> Union[CompletionCode, int]:
        """What the start reported; see :attr:`Transaction.code`."""
        return self._started().code

    @property
    def status(self) -> Optional[StatusRecord]:
        """The status record the start reported, or None; see :attr:`Transaction.status`."""
        return self._started().status

    @property
    def background(self) -> bool:
        """Writes print in the background; see :attr:`Transaction.background`."""
        return self._background

    @property
    def printer_reset(self) -> bool:
        """The printer went through a power-on reset since the driver last saw it."""
        return self._started().printer_reset

    @property
    def active(self) -> bool:
        """The transaction has started and not ended."""
        return self._transaction is not None and self._transaction.active

    async def end(self) -> None:
        """Ends the transaction; see :meth:`Transaction.end`."""
        await _run(self._started().end)

    async def __aenter__(self) -> "AsyncTransaction":
        return await self._start()

    async def __aexit__(
        self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object
    ) -> None:
        if self._transaction is not None:
            await _run(self._transaction.__exit__, exc_type, exc, tb)

    def __repr__(self) -> str:
        if self._transaction is None:
            return f"<prtstack.aio.AsyncTransaction not started printer={self._printer.printer_id}>"
        return f"<prtstack.aio.AsyncTransaction of {self._transaction!r}>"


class AsyncPrinter:
    """A :class:`~prtstack.Printer` whose blocking calls are coroutines.

    Not opened at creation: ``async with AsyncPrinter(1) as printer`` or ``await open(1)``.
    """

    def __init__(
        self,
        printer_id: int = 1,
        *,
        timeout: Optional[float] = _timeout.DEFAULT,
        timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
        line: Optional[LineSettings] = None,
    ) -> None:
        self.printer = Printer(printer_id, timeout=timeout, timeout_ms=timeout_ms, line=line, do_not_open=True)

    @property
    def printer_id(self) -> int:
        """The printer ID (1 to 4)."""
        return self.printer.printer_id

    @property
    def is_open(self) -> bool:
        """The printer is open."""
        return self.printer.is_open

    @property
    def port(self) -> str:
        """See :attr:`Printer.port`."""
        return self.printer.port

    def __repr__(self) -> str:
        return f"<prtstack.aio.AsyncPrinter of {self.printer!r}>"

    async def open(self) -> None:
        """Opens the printer. Canceling it ends a wait for a busy port within a moment and
        leaves the printer closed."""
        was_open = self.printer.is_open
        cancel = threading.Event()
        future = asyncio.get_running_loop().run_in_executor(None, self.printer._open, cancel)
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            cancel.set()
            await asyncio.wait([future])
            if self.printer.is_open and not was_open:  # it opened before it saw the cancel
                await _run(self.printer.close)
            raise

    async def close(self) -> None:
        """Closes the printer, after the calls in progress."""
        await _run(self.printer.close)

    async def __aenter__(self) -> "AsyncPrinter":
        if not self.printer.is_open:
            await self.open()
        return self

    async def __aexit__(
        self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object
    ) -> None:
        await self.close()

    def transaction(self, *, background: bool = False) -> AsyncTransaction:
        """``async with printer.transaction():``, or ``t = await printer.transaction()``."""
        return AsyncTransaction(self, background)

    async def write(self, data: Buffer) -> int:
        """See :meth:`Printer.write`."""
        return await _run(self.printer.write, data)

    async def print_text(self, text: str, *, code_page: Optional[int] = None, errors: str = "strict") -> int:
        """See :meth:`Printer.print_text`."""
        return await _run(self.printer.print_text, text, code_page=code_page, errors=errors)

    async def write_stripe(self, data: Buffer) -> int:
        """See :meth:`Printer.write_stripe`."""
        return await _run(self.printer.write_stripe, data)

    async def send_rems_command(self, command: Buffer) -> int:
        """See :meth:`Printer.send_rems_command`."""
        return await _run(self.printer.send_rems_command, command)

    async def status(
        self,
        unit: Unit = Unit.PRINT,
        *,
        timeout: Optional[float] = _timeout.DEFAULT,
        timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
    ) -> Optional[StatusRecord]:
        """See :meth:`Printer.status`.

        Canceling the wait (``asyncio.wait_for``, a task's cancel()) ends the driver's wait
        within a moment; a status it took meanwhile goes to the next status call.
        """
        ms = _timeout.milliseconds(timeout, timeout_ms, most=_STATUS_MOST)
        cancel = threading.Event()
        future = asyncio.get_running_loop().run_in_executor(None, self.printer._status, unit, ms, cancel)
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            cancel.set()
            _log.debug("printer %s: status wait canceled", self.printer.printer_id)
            # The call ends within one short driver call. Waiting for it keeps what follows
            # (the end of the transaction, close()) from running under it; a status it
            # returned before it saw the cancel is kept as well.
            await asyncio.wait([future])
            if not future.cancelled() and future.exception() is None:
                record = future.result()
                if record is not None:
                    self.printer._keep(record)
            raise

    async def watch(self, *, interval: float = 0.25) -> AsyncIterator[StatusUpdateEvent]:
        """The printer's status events as they come: ``async for event in printer.watch():``.

        Ends when the printer is closed; leaving the loop ends the subscription. The events
        and the watcher's polling are those of :meth:`Printer.on_status`.
        """
        loop = asyncio.get_running_loop()
        queue: "asyncio.Queue[Optional[StatusUpdateEvent]]" = asyncio.Queue()

        def put(event: Optional[StatusUpdateEvent]) -> None:
            try:
                loop.call_soon_threadsafe(queue.put_nowait, event)
            except RuntimeError:  # the loop is closed: nobody waits any more
                pass

        subscription = self.printer.on_status(put, interval=interval, on_end=lambda: put(None))
        try:
            while True:
                event = await queue.get()
                if event is None:
                    return
                yield event
        finally:
            subscription.cancel()

    async def read(self, unit: Unit = Unit.PRINT) -> bytes:
        """See :meth:`Printer.read`."""
        return await _run(self.printer.read, unit)

    async def read_stripe(self) -> Stripe:
        """See :meth:`Printer.read_stripe`."""
        return await _run(self.printer.read_stripe)

    async def read_micr(self, option: int = 0, *, symbols: Optional[MicrSymbols] = None) -> MicrLine:
        """See :meth:`Printer.read_micr`."""
        return await _run(self.printer.read_micr, option, symbols=symbols)

    async def read_micr_raw(self, option: int = 0) -> bytes:
        """See :meth:`Printer.read_micr_raw`."""
        return await _run(self.printer.read_micr_raw, option)

    async def info(self) -> PrinterInfo:
        """See :meth:`Printer.info`."""
        return await _run(self.printer.info)

    async def counters(self, unit: Unit = Unit.PRINT) -> Counters:
        """See :meth:`Printer.counters`."""
        return await _run(self.printer.counters, unit)

    async def code_page(self) -> Union[CodePage, int]:
        """The code page in use; see :attr:`Printer.code_page`."""
        return await _run(lambda: self.printer.code_page)

    async def set_code_page(self, page: int, mode: int = 1) -> None:
        """See :meth:`Printer.set_code_page`."""
        await _run(self.printer.set_code_page, page, mode)

    async def reset_driver(self) -> None:
        """See :meth:`Printer.reset_driver`."""
        await _run(self.printer.reset_driver)


async def open(
    printer_id: int = 1,
    *,
    timeout: Optional[float] = _timeout.DEFAULT,
    timeout_ms: Optional[float] = _timeout.DEFAULT_MS,
    line: Optional[LineSettings] = None,
) -> AsyncPrinter:
    """Opens a printer: ``printer = await prtstack.aio.open(1)``."""
    printer = AsyncPrinter(printer_id, timeout=timeout, timeout_ms=timeout_ms, line=line)
    await printer.open()
    return printer


#: A prompt handler for an AsyncDocument: a function or a coroutine function.
AsyncPromptHandler = Union[PromptHandler, Callable[[Prompt], Awaitable[Answer]]]


class AsyncDocument:
    """A :class:`~prtstack.Document` whose calls are coroutines; started on ``async with`` entry."""

    def __init__(self, name: str, *, prompt: Optional[AsyncPromptHandler] = None) -> None:
        self.name = name
        self._prompt = prompt
        self.document: Optional[Document] = None

    def _handler(self, loop: asyncio.AbstractEventLoop) -> Optional[PromptHandler]:
        prompt = self._prompt
        if prompt is None or not inspect.iscoroutinefunction(prompt):
            return prompt  # type: ignore[return-value]
        coroutine_fn = cast(Callable[[Prompt], Coroutine[Any, Any, Answer]], prompt)

        def on_loop(p: Prompt) -> Answer:
            # Called on the worker thread that runs the library: the answer comes from the loop.
            return asyncio.run_coroutine_threadsafe(coroutine_fn(p), loop).result()

        return on_loop

    async def start(self) -> None:
        """Starts the document."""
        handler = self._handler(asyncio.get_running_loop())
        self.document = await _run(Document, self.name, prompt=handler)

    def _started(self) -> Document:
        if self.document is None:
            raise RuntimeError(f"the document {self.name!r} has not been started: use 'async with'")
        return self.document

    async def print(self, data: Union[Buffer, IO[bytes]]) -> None:
        """See :meth:`Document.print`."""
        await _run(self._started().print, data)

    async def end(self) -> None:
        """See :meth:`Document.end`."""
        await _run(self._started().end)

    async def __aenter__(self) -> "AsyncDocument":
        await self.start()
        return self

    async def __aexit__(
        self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object
    ) -> None:
        document = self._started()
        await _run(document.__exit__, exc_type, exc, tb)
