"""Whole documents through libKVR8260.so: a print stream in, pages out on printer 1.

The library opens printer 1, runs the transaction, waits for paper at each page start,
selects code pages, and asks the user about the printer's events. Its questions (message
boxes: caption, text, buttons, icon) go to the Python callable the application gives,
whose answer goes back::

    def ask(prompt: prtstack.Prompt) -> prtstack.Answer:
        return prtstack.Answer.OK if clerk_says_yes(prompt.plain_text) else prompt.ending_answer

    with prtstack.Document("Passbook 0421", prompt=ask) as doc:
        doc.print(stream)
"""

import contextlib
import ctypes
import enum
import threading
from dataclasses import dataclass, field
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Tuple, Type, Union

from . import _lib
from .errors import DocumentError
from .printer import Buffer
from .status import StatusRecord, Unit

__all__ = ["Document", "Prompt", "PromptHandler", "Buttons", "Answer", "Icon", "set_prompt_handler"]

#: Bytes the library takes a call.
_BLOCK = 16384


class Buttons(enum.IntEnum):
    """The buttons of a prompt."""

    OK = 0
    OK_CANCEL = 1
    YES_NO = 4


class Answer(enum.IntEnum):
    """A prompt's answer: one of its buttons."""

    OK = 1
    CANCEL = 2
    YES = 6
    NO = 7


class Icon(enum.IntEnum):
    """The icon of a prompt."""

    #: An error that ended a call ("Application Error").
    ERROR = 0x10
    #: A printer event, the paper prompt.
    EXCLAMATION = 0x30


_ANSWERS = {
    Buttons.OK: (Answer.OK,),
    Buttons.OK_CANCEL: (Answer.OK, Answer.CANCEL),
    Buttons.YES_NO: (Answer.YES, Answer.NO),
}
_ENDING = {Buttons.OK: Answer.OK, Buttons.OK_CANCEL: Answer.CANCEL, Buttons.YES_NO: Answer.NO}


@dataclass(frozen=True)
class Prompt:
    """A question of the document library, as a message box would show it.

    ``text`` is as the library wrote it (its line breaks are LF CR); ``plain_text`` has
    plain newlines.
    """

    caption: str
    text: str
    buttons: Buttons
    icon: Union[Icon, int]

    @property
    def plain_text(self) -> str:
        """The text with plain newlines."""
        return self.text.replace("\r", "")

    @property
    def answers(self) -> Tuple[Answer, ...]:
        """The answers the prompt's buttons allow."""
        return _ANSWERS[self.buttons]

    @property
    def ending_answer(self) -> Answer:
        """The answer that ends the document (OK, Cancel or No): the one given for nobody."""
        return _ENDING[self.buttons]

    @property
    def is_error(self) -> bool:
        """The prompt reports an error that ended a call of the library."""
        return self.caption == "Application Error"


#: A prompt handler: takes the prompt, returns one of ``prompt.answers``.
PromptHandler = Callable[[Prompt], Answer]


@dataclass
class _CallState:
    """What happened to the prompts during one call into the library, on one thread."""

    handler: Optional[PromptHandler]
    errors: List[str] = field(default_factory=list)
    exception: Optional[BaseException] = None
    # The first prompt about the printer or the paper that got the answer that ends the
    # document: the library then ends it, and says so only through its result.
    ended_at: Optional[Tuple[Prompt, Answer]] = None


# The library has one handler per process. While any document has a Python handler, or a
# default handler is set, one C callback is installed; it finds the handler of the call on
# its thread (the library calls it on the thread that called it).
_lock = threading.Lock()
_default: Optional[PromptHandler] = None
_users = 0
_installed = False
_local = threading.local()


def _update_installation() -> None:
    global _installed
    want = _default is not None or _users > 0
    if want != _installed:
        _lib.kvr().KVR8260SetPromptHandler(_C_HANDLER if want else _NO_HANDLER, None)
        _installed = want


def set_prompt_handler(handler: Optional[PromptHandler]) -> None:
    """Sets the handler for the prompts of documents that have none of their own (None: no handler).

    Without any handler the library asks through the program in ``KVR8260_PROMPT``, the
    terminal, or standard error. While some document of the process has a handler and
    there is no default, a prompt of a document without one gets its ending answer.
    """
    global _default
    with _lock:
        _default = handler
        _update_installation()


def _on_prompt(caption: Optional[bytes], text: Optional[bytes], buttons: int, icon: int, user: Optional[int]) -> int:
    try:
        button_set = Buttons(buttons)
    except ValueError:
        button_set = Buttons.OK
    try:
        icon_value: Union[Icon, int] = Icon(icon)
    except ValueError:
        icon_value = icon
    prompt = Prompt(
        (caption or b"").decode("utf-8", "replace"), (text or b"").decode("utf-8", "replace"), button_set, icon_value
    )
    state: Optional[_CallState] = getattr(_local, "state", None)
    if state is not None and prompt.is_error:
        state.errors.append(prompt.text)
    handler = state.handler if state is not None and state.handler is not None else _default
    answer = prompt.ending_answer
    if handler is not None and (state is None or state.exception is None):
        try:
            given = handler(prompt)
            if given not in prompt.answers:
                raise ValueError(
                    f"the prompt handler answered {given!r}; the prompt {prompt.caption!r} takes "
                    f"{', '.join(a.name for a in prompt.answers)}"
                )
            answer = Answer(given)
        except BaseException as e:  # raised again from the call that prompted
            if state is not None:
                state.exception = e
    if state is not None and not prompt.is_error and answer == prompt.ending_answer and state.ended_at is None:
        state.ended_at = (prompt, answer)
    return int(answer)


_C_HANDLER = _lib.PROMPT_HANDLER(_on_prompt)
_NO_HANDLER = _lib.PROMPT_HANDLER(0)  # null: the library's own ways of asking


@contextlib.contextmanager
def _call(handler: Optional[PromptHandler]) -> Iterator[_CallState]:
    state = _CallState(handler)
    previous = getattr(_local, "state", None)
    _local.state = state
    try:
        yield state
    finally:
        _local.state = previous


# Kinds of prtsvc_document_end.
_END_NAMES = {1: "call-failed", 2: "printer-event", 3: "user", 4: "stream", 5: "other"}


def _last_end() -> Dict[str, Any]:
    """Why the library ended this thread's document, as it noted it (no text is read)."""
    end = _lib.DocumentEnd()
    kind = int(_lib.svc().prtsvc_last_document_end(ctypes.byref(end)))
    if kind not in _END_NAMES:
        return {}
    status = StatusRecord(Unit.PRINT, *end.record) if end.has_record else None
    return {
        "code": int(end.code) if kind in (1, 2) else None,
        "reason": _END_NAMES[kind],
        "call": end.call.decode(errors="replace") or None,
        "page": int(end.page),
        "status": status,
        "event": end.event.decode(errors="replace") or None,
    }


def _error(state: _CallState, call: str, what: str) -> DocumentError:
    if state.errors:
        # "Exception EKvr8260Except in module libKVR8260.so.1 at 0x....\nPrtWriteDevice error: ..."
        message = state.errors[-1].split("\n", 1)[-1].strip()
        return DocumentError(f"{call}: {message}", **_last_end())
    if state.ended_at is not None:
        prompt, answer = state.ended_at
        first = prompt.plain_text.strip().split("\n", 1)[0]
        return DocumentError(
            f"{call}: the document was ended at the prompt {first!r} (answered {answer.name})",
            prompt=prompt,
            **_last_end(),
        )
    return DocumentError(
        f"{call}: {what} (the library's message went to KVR8260_PROMPT, the terminal or standard "
        "error; a prompt handler receives it)",
        **_last_end(),
    )


def _raise_handler_exception(state: _CallState, call: str) -> None:
    if state.exception is not None:
        e = state.exception
        note = getattr(e, "add_note", None)
        if note is not None:
            note(f"raised by the prompt handler during {call}; the prompt got its ending answer")
        raise e


def _blocks(data: Union[Buffer, IO[bytes]]) -> Iterator[bytes]:
    if isinstance(data, (bytes, bytearray, memoryview)):
        view = memoryview(data).cast("B")
        for at in range(0, len(view), _BLOCK):
            yield bytes(view[at : at + _BLOCK])
        return
    read = getattr(data, "read", None)
    if read is None:
        raise TypeError(f"a print stream is bytes or a binary file, not {type(data).__name__}")
    while True:
        block = read(_BLOCK)
        if not block:
            return
        if not isinstance(block, (bytes, bytearray)):
            raise TypeError("the print stream's file gives text: open it in binary mode ('rb')")
        yield bytes(block)


class Document:
    """A document printed through libKVR8260.so on printer 1: started at creation.

    ``name`` goes to the monitor program; ``prompt`` answers the library's questions
    (see :class:`Prompt`). :meth:`print` hands over the print stream (text, control bytes,
    escape sequences; ``ESC @`` starts the transaction, ``ESC C`` a page), in as many calls
    as needed; :meth:`end` (or the end of the ``with`` block) prints what is left, ends the
    transaction and closes the printer.

    A document is used by one thread at a time: calls from several threads wait for each
    other. An exception raised by the prompt handler ends the prompt with its ending
    answer and is raised again from the call that prompted.
    """

    def __init__(self, name: str, *, prompt: Optional[PromptHandler] = None) -> None:
        """Starts the document (KVR8260StartDoc); raises :class:`DocumentError` when it cannot."""
        global _users
        lib = _lib.kvr()
        self.name = name
        self._prompt = prompt
        self._lock = threading.Lock()
        self._context: Optional[int] = None
        self._failed = False
        units = name.encode("utf-16-le") + b"\0\0"
        wide = (ctypes.c_uint16 * (len(units) // 2)).from_buffer_copy(units)
        if prompt is not None:
            with _lock:
                _users += 1
                _update_installation()
        try:
            with _call(prompt) as state:
                context = lib.KVR8260StartDoc(wide)
            if context:
                self._context = int(context)
            _raise_handler_exception(state, "KVR8260StartDoc")
            if not context:
                raise _error(state, "KVR8260StartDoc", "the document could not be started")
        except BaseException:
            if self._context is not None:
                self._end_quietly()
            self._release()
            raise

    def _release(self) -> None:
        global _users
        if self._prompt is not None:
            with _lock:
                _users -= 1
                _update_installation()
            self._prompt = None

    @property
    def active(self) -> bool:
        """The document has been started and not ended."""
        return self._context is not None

    @property
    def failed(self) -> bool:
        """A call of the document failed: the library has closed the printer."""
        return self._failed

    def print(self, data: Union[Buffer, IO[bytes]]) -> None:
        """Hands print-stream bytes (or a binary file's contents) to the document (KVR8260Print).

        The library interprets the stream only as far as it needs room, so most printing
        happens in later calls and in :meth:`end`. Raises :class:`DocumentError` when the
        document fails (the library has then closed the printer; end the document).
        """
        lib = _lib.kvr()
        with self._lock:
            if self._context is None:
                raise DocumentError(f"the document {self.name!r} has ended")
            for block in _blocks(data):
                with _call(self._prompt) as state:
                    accepted = lib.KVR8260Print(self._context, block, len(block))
                if accepted == 0:
                    self._failed = True
                _raise_handler_exception(state, "KVR8260Print")
                if accepted == 0:
                    raise _error(state, "KVR8260Print", "the document failed")

    def end(self) -> None:
        """Prints what is left and ends the document (KVR8260EndDoc); ending it again does nothing.

        The printer's transaction is ended and the printer closed in any case; an error the
        library reports on the way raises :class:`DocumentError` (when a prompt handler
        received it).
        """
        lib = _lib.kvr()
        with self._lock:
            if self._context is None:
                return
            context, self._context = self._context, None
            try:
                with _call(self._prompt) as state:
                    lib.KVR8260EndDoc(context)
            finally:
                self._release()
            _raise_handler_exception(state, "KVR8260EndDoc")
            if (state.errors or state.ended_at is not None) and not self._failed:
                self._failed = True
                raise _error(state, "KVR8260EndDoc", "the end of the document failed")

    def _end_quietly(self) -> None:
        context, self._context = self._context, None
        if context is not None:
            with _call(None):
                _lib.kvr().KVR8260EndDoc(context)

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException], tb: object) -> None:
        if exc is None:
            self.end()
            return
        try:
            self.end()
        except Exception as end_error:
            note = getattr(exc, "add_note", None)
            if note is not None:
                note(f"ending the document failed as well: {end_error}")

    def __del__(self) -> None:
        if getattr(self, "_context", None) is not None:
            try:
                self._end_quietly()
                self._release()
            except Exception:  # the interpreter may be shutting down
                pass

    def __repr__(self) -> str:
        state = "failed" if self._failed else "active" if self._context is not None else "ended"
        return f"<prtstack.Document {self.name!r} {state}>"
