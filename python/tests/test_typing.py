"""The package's types as an application under ``mypy --strict`` sees them."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import prtstack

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
