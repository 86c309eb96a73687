"""The package's types as an application under ``mypy --strict`` sees them."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
import typing
from pathlib import Path
from typing import Callable, Iterator, Tuple

import prtstack
import prtstack.aio

from conftest import BUILD_DIR

APPLICATION = '''
import asyncio
import prtstack
import prtstack.aio


async def main() -> None:
    async with prtstack.aio.AsyncPrinter(1, timeout=2.0) as printer:
        reveal_type(await printer.transaction())
        async with printer.transaction() as t:
            reveal_type(t)
            reveal_type(t.status)
            await t.end()
        reveal_type(await printer.status(timeout=None))


with prtstack.open(1, timeout=1.5) as p:
    reveal_type(p)
    reveal_type(p.transaction())
'''


def test_an_application_sees_the_types_under_mypy_strict(tmp_path: Path) -> None:
    app = tmp_path / "app.py"
    app.write_text(APPLICATION)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(BUILD_DIR / "python" / "mypy-app-cache"), str(app)],
        env=dict(os.environ, MYPYPATH=str(Path(prtstack.__file__).parents[1])),
        capture_output=True,
        text=True,
    )
    revealed = [line.split("Revealed type is ")[1].strip('"') for line in out.stdout.splitlines() if "Revealed type" in line]
    assert revealed == [
        "prtstack.aio.AsyncTransaction",
        "prtstack.aio.AsyncTransaction",
        "Union[prtstack.status.StatusRecord, None]",
        "Union[prtstack.status.StatusRecord, None]",
        "prtstack.printer.Printer",
        "prtstack.printer.Transaction",
    ], out.stdout
    # reveal_type is a note; anything else is an error of the package's types.
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert errors == [], out.stdout


def _mentions_any(hint: object) -> bool:
    if hint is typing.Any:
        return True
    return any(_mentions_any(arg) for arg in typing.get_args(hint))


def _public_callables() -> Iterator[Tuple[str, Callable[..., object]]]:
    """Every function, method and property getter or setter that the package shows."""
    for module in (prtstack, prtstack.aio):
        for name in module.__all__:
            obj = getattr(module, name)
            where = f"{module.__name__}.{name}"
            if inspect.isfunction(obj):
                yield where, obj
            elif inspect.isclass(obj) and obj.__module__.startswith("prtstack"):
                for attr, member in vars(obj).items():
                    if attr.startswith("_") and attr not in _SHOWN_DUNDERS:
                        continue
                    if isinstance(member, property):
                        for fn in (member.fget, member.fset):
                            if fn is not None:
                                yield f"{where}.{attr}", fn
                    elif isinstance(member, (staticmethod, classmethod)):
                        yield f"{where}.{attr}", member.__func__
                    elif inspect.isfunction(member):
                        yield f"{where}.{attr}", member
    yield "prtstack.open", prtstack.open
    yield "prtstack.aio.open", prtstack.aio.open


_SHOWN_DUNDERS = {"__init__", "__reduce__", "__enter__", "__exit__", "__aenter__", "__aexit__", "__await__", "__iter__", "__aiter__", "__anext__", "__next__", "__call__"}


def test_no_any_in_public_signatures() -> None:
    seen = 0
    with_any = []
    for where, fn in _public_callables():
        seen += 1
        # Names that the modules import for type checking only are those of the package.
        hints = typing.get_type_hints(fn, localns=vars(prtstack))
        with_any += [f"{where}: {name}" for name, hint in hints.items() if _mentions_any(hint)]
    assert seen > 100  # the walk did find the package's methods
    assert with_any == []
