#!/usr/bin/env python3
"""Shows the printer's status events as they come, in the words the clerk is told.

    status_events.py [--printer N] [--count N] [--seconds S] [--interval S]

Paper in and out, the cover opened and closed, the printer switched off and on: each change
once, with the status record that told it. Ends after --count events or --seconds seconds
(Ctrl-C ends it too). Exit status: 0, or 3 the printer cannot be opened or used, 4 it does
not answer at the start.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import sys
from typing import Dict, Optional

import prtstack
import prtstack.aio
from prtstack import StatusUpdate

TELL_THE_CLERK: Dict[StatusUpdate, str] = {
    StatusUpdate.PAPER_IN: "document inserted",
    StatusUpdate.PAPER_OUT: "no document in the printer: insert the passbook or the form",
    StatusUpdate.COVER_OPEN: "the cover was opened or Stop pressed: close the cover, press Start",
    StatusUpdate.COVER_OK: "the printer goes on (cover closed)",
    StatusUpdate.POWER_OFF: "the printer does not answer: switch it on, check its cable",
    StatusUpdate.POWER_ONLINE: "the printer is on again",
}


async def watch(printer_id: int, count: Optional[int], interval: float) -> int:
    async with prtstack.aio.AsyncPrinter(printer_id, timeout_ms=2000) as printer:
        # The first transaction meets the printer: its reset then is no event.
        async with printer.transaction():
            pass
        print(f"watching printer {printer_id}", flush=True)
        seen = 0
        async for event in printer.watch(interval=interval):
            when = datetime.datetime.fromtimestamp(event.time).strftime("%H:%M:%S")
            told = f" [{event.record}]" if event.record is not None else f" [code {int(event.code or 0)}]"
            print(f"{when} {event.status.name}: {TELL_THE_CLERK[event.status]}{told}", flush=True)
            seen += 1
            if count is not None and seen >= count:
                break
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--printer", type=int, default=1, help="printer ID 1 to 4 (default 1)")
    parser.add_argument("--count", type=int, help="end after this many events")
    parser.add_argument("--seconds", type=float, help="end after this many seconds")
    parser.add_argument("--interval", type=float, default=0.25, help="poll every S seconds (default 0.25)")
    args = parser.parse_args()
    try:
        return asyncio.run(asyncio.wait_for(watch(args.printer, args.count, args.interval), args.seconds))
    except asyncio.TimeoutError:
        return 0
    except KeyboardInterrupt:
        return 0
    except prtstack.PrinterError as e:
        print(f"status_events.py: {e}", file=sys.stderr)
        return 4 if isinstance(e, prtstack.CommunicationError) else 3


if __name__ == "__main__":
    sys.exit(main())
