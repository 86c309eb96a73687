#!/usr/bin/env python3
"""Prints the same slip on two printers at once with asyncio: neither waits for the other.

    two_printers.py [--printers 1 2] [--code-page 850] [--timeout-ms 2000] LINE...

Each printer gets its own coroutine; a printer that is switched off, busy or out of paper
fails alone while the other prints. One line per printer tells what happened. Exit status:
0 both printed, 1 one of them failed, 2 a line has characters the code page lacks.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import List, Sequence, Union

import prtstack
import prtstack.aio


async def print_slip(printer_id: int, lines: Sequence[str], code_page: int, timeout_ms: int) -> str:
    """Prints the lines on one printer; returns what to tell about it."""
    async with prtstack.aio.AsyncPrinter(printer_id, timeout_ms=timeout_ms) as printer:
        async with printer.transaction() as transaction:
            for line in lines:
                await printer.print_text(line + "\r\n", code_page=code_page)
            status = await printer.status()
        info = await printer.info()
    model = info.model.label if isinstance(info.model, prtstack.PrinterModel) else f"0x{info.model:02X}"
    said = f"printed {len(lines)} lines on a {model}"
    if transaction.printer_reset:
        said += " (it had been switched off and on)"
    if status is not None:
        said += f"; it reports: {status}"
    return said


async def main(printer_ids: Sequence[int], lines: Sequence[str], code_page: int, timeout_ms: int) -> int:
    # Characters the page lacks are a mistake of the lines, not of a printer: checked first.
    for line in lines:
        prtstack.encode(line, code_page)
    outcomes: List[Union[str, BaseException]] = await asyncio.gather(
        *(print_slip(n, lines, code_page, timeout_ms) for n in printer_ids), return_exceptions=True
    )
    failed = 0
    for printer_id, outcome in zip(printer_ids, outcomes):
        if isinstance(outcome, prtstack.Error):
            failed += 1
            print(f"printer {printer_id}: failed: {outcome}")
        elif isinstance(outcome, BaseException):
            raise outcome
        else:
            print(f"printer {printer_id}: {outcome}")
    return 1 if failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("lines", nargs="+", metavar="LINE")
    parser.add_argument("--printers", type=int, nargs=2, default=[1, 2], metavar="N", help="printer IDs (default 1 2)")
    parser.add_argument("--code-page", type=int, default=850, help="code page of the lines (default 850)")
    parser.add_argument("--timeout-ms", type=int, default=2000, help="wait this long for a busy printer")
    args = parser.parse_args()
    try:
        sys.exit(asyncio.run(main(args.printers, args.lines, args.code_page, args.timeout_ms)))
    except (prtstack.TextEncodingError, prtstack.CodePageError) as e:
        print(f"two_printers.py: {e}", file=sys.stderr)
        sys.exit(2)
