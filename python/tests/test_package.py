"""The package without a printer: its codes against the C header, finding the libraries,
exceptions that cross processes, and the examples in its docstrings."""

from __future__ import annotations

import doctest
import enum
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import prtstack
import prtstack.codepages
import prtstack.codes
import prtstack.reads
import prtstack.status
from prtstack import CompletionCode

from conftest import SOURCE_DIR


def test_codes_are_those_of_the_header() -> None:
    header = (SOURCE_DIR / "prtlink" / "include" / "prtcodes.h").read_text()
    macros = {name: int(value) for name, value in re.findall(r"#define (PRT_\w+) (\d+)u", header)}
    assert {code.c_name: int(code) for code in CompletionCode} == macros


def test_exceptions_survive_pickling() -> None:
    status = prtstack.StatusRecord(prtstack.Unit.PRINT, 0x4000, 0, 7)
    error = prtstack.PrinterStatusError(1287, "PrtWriteDevice", printer_id=2, status=status, bytes_written=10)
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is prtstack.PrinterStatusError
    assert (copy.code, copy.call, copy.printer_id, copy.status, copy.bytes_written) == (
        CompletionCode.DEVICE_ERROR,
        "PrtWriteDevice",
        2,
        status,
        10,
    )
    assert str(copy) == str(error) and "no document" in str(copy)
    unknown = pickle.loads(pickle.dumps(prtstack.InternalError(4711, "PrtReadDevice")))
    assert unknown.code == 4711 and unknown.name is None and unknown.text == "Unknown error"


@pytest.mark.parametrize("module", [prtstack.codes, prtstack.codepages, prtstack.reads, prtstack.status])
def test_docstring_examples(module: object) -> None:
    failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)  # type: ignore[arg-type]
    assert tried > 0 and failed == 0


def run_python(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, PYTHONPATH=str(Path(prtstack.__file__).parents[1]), **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True)


def test_a_missing_library_is_named_with_where_it_was_looked_for(tmp_path: Path) -> None:
    code = (
        "import prtstack\n"
        "try:\n"
        "    prtstack.Printer(1)\n"
        "except prtstack.LibraryNotFoundError as e:\n"
        "    print(e.library); print(e.looked); print(e)\n"
    )
    out = run_python(code, PRTSTACK_LIBRARY_PATH=f"{tmp_path}/a:{tmp_path}/b")
    assert out.returncode == 0, out.stderr
    library, looked, message = out.stdout.splitlines()
    assert library == "prtapi"
    assert f"{tmp_path}/a/libprtapi.so.1" in looked and f"{tmp_path}/b/libprtapi.so" in looked
    assert "libprtapi.so" in message and f"{tmp_path}/b/libprtapi.so.1" in message


def test_a_library_that_does_not_load_says_why(tmp_path: Path) -> None:
    (tmp_path / "libprtapi.so.1").write_bytes(b"not a shared object")
    out = run_python("import prtstack\nprtstack.libraries()\n", PRTSTACK_LIBRARY_PATH=str(tmp_path))
    assert out.returncode != 0
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("prtstack.errors.LibraryNotFoundError:")
    assert f"{tmp_path}/libprtapi.so.1 was found but could not be loaded" in last


def test_libraries_are_those_of_the_build() -> None:
    loaded = prtstack.libraries()
    assert set(loaded) == {"prtapi", "KVR8260", "prtsvc"}
    search = os.environ["PRTSTACK_LIBRARY_PATH"].split(":")
    assert all(str(Path(path).parent) in search for path in loaded.values())


def test_pydoc_shows_the_package() -> None:
    out = subprocess.run(
        [sys.executable, "-m", "pydoc", "prtstack"],
        env=dict(os.environ, PYTHONPATH=str(Path(prtstack.__file__).parents[1]), PAGER="cat"),
        capture_output=True,
        text=True,
        check=True,
    )
    shown_items = ("class Printer(", "class Document(", "class PrinterStatusError(", "prtstack.open(printer_id=1, *, timeout=0")
    for shown in shown_items + ("Blocking calls release the interpreter", "A status record is delivered once"):
        assert shown in out.stdout, shown


def test_help_names_and_documents_every_public_item() -> None:
    import inspect
    import pydoc

    import prtstack.aio
    import prtstack.events

    doc = prtstack.__doc__ or ""
    assert [n for n in prtstack.__all__ if not re.search(rf"\b{n}\b", doc)] == []
    undocumented = []
    for module in (prtstack, prtstack.aio, prtstack.events, prtstack.reads):
        for name in module.__all__:
            item = getattr(module, name)
            if not (inspect.isclass(item) or inspect.isfunction(item)):
                continue
            if not (item.__doc__ or "").strip():
                undocumented.append(f"{module.__name__}.{name}")
            if inspect.isclass(item) and not issubclass(item, (BaseException, enum.Enum)):
                for attribute, value in vars(item).items():
                    if attribute.startswith("_") or not (callable(value) or isinstance(value, property)):
                        continue
                    if not (getattr(value, "__doc__", None) or "").strip():
                        undocumented.append(f"{module.__name__}.{name}.{attribute}")
    assert undocumented == []
    assert "StatusUpdateEvent" in pydoc.render_doc(prtstack, renderer=pydoc.plaintext)


def test_star_import_leaves_the_builtin_open_alone() -> None:
    import prtstack.aio
    import prtstack.printer

    for module in (prtstack, prtstack.printer, prtstack.aio):
        names: dict = {}
        exec(f"from {module.__name__} import *", names)
        assert "open" not in names, module.__name__
        assert all(hasattr(module, name) for name in module.__all__)
    assert prtstack.open is prtstack.printer.open and callable(prtstack.aio.open)
