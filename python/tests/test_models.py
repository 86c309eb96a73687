"""The Python package's printer models against the stack's one table of them (libprtsvc):
the enum's members, their names and labels."""

from typing import List

import prtstack
from prtstack import _lib
from prtstack._lib import ModelInfo


def _table() -> List[ModelInfo]:
    lib = _lib.svc()
    return [lib.prtsvc_model_at(i).contents for i in range(lib.prtsvc_model_count())]


def test_the_enum_holds_exactly_the_tables_models() -> None:
    table = _table()
    models = [m for m in prtstack.PrinterModel if m is not prtstack.PrinterModel.NOT_IDENTIFIED]
    assert [int(m) for m in models] == [e.code for e in table]
    for e in table:
        # A model without a number (0x40) goes by its code's digits.
        number = f"{e.code:02X}" if e.name is None else e.name.decode()
        model = prtstack.PrinterModel(e.code)
        assert model.name == "MODEL_" + number.replace("-", "_")
        assert model.label == f"{number} (0x{e.code:02X})"


def test_no_model_yet_is_none_of_the_tables() -> None:
    assert int(prtstack.PrinterModel.NOT_IDENTIFIED) == 0
    assert 0 not in [e.code for e in _table()]
    assert _lib.svc().prtsvc_model_name(0) is None
    assert prtstack.PrinterModel.NOT_IDENTIFIED.label == "not identified (0x00)"
