"""The Python package's view of every completion code against the stack's one table
(libprtsvc): enum members, names, messages, classes and the exception each class raises."""

import ctypes
from typing import Dict, List, Type

import pytest

import prtstack
from prtstack import _lib
from prtstack.errors import (
    BusyError,
    CommunicationError,
    InternalError,
    PrinterError,
    PrinterStatusError,
    RefusedError,
    exception_class,
)


class _Info(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint16),
        ("name", ctypes.c_char_p),
        ("message", ctypes.c_char_p),
        ("code_class", ctypes.c_int),
        ("doc_action", ctypes.c_int),
        ("power_on_reset", ctypes.c_int),
    ]


def _table() -> List[_Info]:
    lib = _lib.svc()
    at = lib.prtsvc_code_at
    at.argtypes = [ctypes.c_size_t]
    at.restype = ctypes.POINTER(_Info)
    return [at(i).contents for i in range(lib.prtsvc_code_count())]


EXCEPTION: Dict[str, Type[PrinterError]] = {
    "communication": CommunicationError,
    "printer status": PrinterStatusError,
    "refused": RefusedError,
    "busy": BusyError,
    "internal": InternalError,
}
NOT_CODES = [1, 3, 475, 477, 1280, 1296, 1301, 65535]


def test_the_enum_holds_exactly_the_tables_codes() -> None:
    table = _table()
    assert [int(c) for c in prtstack.CompletionCode] == [e.code for e in table]
    for e in table:
        code = prtstack.CompletionCode(e.code)
        assert code.c_name == e.name.decode()
        assert code.text == e.message.decode()


@pytest.mark.parametrize("call", ["PrtWriteDevice", "PrtBeginTrans"])
def test_every_code_has_the_tables_class_and_exception(call: str) -> None:
    lib = _lib.svc()
    flags = 1 if call == "PrtBeginTrans" else 0
    for value in [e.code for e in _table()] + NOT_CODES:
        cls = lib.prtsvc_class_name(lib.prtsvc_code_class(value, flags)).decode()
        if value in prtstack.CompletionCode.__members__.values() and flags == 0:
            assert prtstack.CompletionCode(value).category.value == cls, value
        if cls != "ok":
            assert exception_class(value, call) is EXCEPTION[cls], (value, call)


def test_the_classes_that_once_disagreed() -> None:
    # An invalid handle or printer ID is refused (prtctl once called them open failures);
    # 1294 is busy only at a transaction start.
    assert exception_class(1284, "PrtWriteDevice") is RefusedError
    assert exception_class(1298, "PrtOpenDevice") is RefusedError
    assert exception_class(1294, "PrtBeginTrans") is BusyError
    assert exception_class(1294, "PrtEndTrans") is RefusedError
    assert exception_class(1296, "PrtWriteDevice") is InternalError
    assert prtstack.codes.code_text(1296) == "Unknown error"
    assert prtstack.codes.code_name(1296) is None
