#!/usr/bin/env python3
"""Prints one passbook line and reads the passbook's magnetic stripe.

    passbook.py [--printer N] [--code-page 850] [--timeout 2.0] TEXT AMOUNT BALANCE

Amounts may be signed: passbook.py "Überweisung" -250,00 1.019,55 takes -250,00 as the
debit it is, not as an option.

The passbook is in the printer; its stripe (track 2 or 3) names the account. The line is
printed in the printer's code page 850 (national characters, as in "Überweisung"), and the
status the printer reports afterwards is shown. Exit status: 0 printed, 3 the printer cannot be
opened, 4 it does not answer, 5 it reported a status, 6 the driver refused a call,
7 the passbook's stripe was misread.
"""

from __future__ import annotations

import argparse
import datetime
import re
import sys
from typing import List, Optional

import prtstack

EXIT = {
    prtstack.ErrorClass.BUSY: 3,
    prtstack.ErrorClass.COMMUNICATION: 4,
    prtstack.ErrorClass.PRINTER_STATUS: 5,
    prtstack.ErrorClass.REFUSED: 6,
    prtstack.ErrorClass.INTERNAL: 8,
}


def passbook_line(text: str, amount: str, balance: str) -> str:
    date = datetime.date.today().strftime("%d.%m.%Y")
    return f"{date}  {text:<28.28} {amount:>12} {balance:>12}\r\n"


# A signed amount as a clerk writes it: -250,00, +1.019,55, -5.
SIGNED_AMOUNT = re.compile(r"[-+]\d[\d.,']*")
# The options that take a value in the next argument.
WITH_VALUE = ("--printer", "--code-page", "--timeout", "--timeout-ms")


def amounts_as_values(argv: List[str]) -> List[str]:
    """The arguments with the values put behind "--", where argparse takes a signed amount
    as a value: on its own it takes "-250,00" for an option, as it does not look like a
    number to it."""
    options: List[str] = []
    values: List[str] = []
    rest = iter(argv)
    for arg in rest:
        if arg == "--":
            values.extend(rest)
        elif arg.startswith("-") and not SIGNED_AMOUNT.fullmatch(arg):
            options.append(arg)
            if arg in WITH_VALUE:
                value = next(rest, None)
                if value is not None:
                    options.append(value)
        else:
            values.append(arg)
    return [*options, "--", *values]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1], allow_abbrev=False)
    parser.add_argument("text")
    parser.add_argument("amount")
    parser.add_argument("balance")
    parser.add_argument("--printer", type=int, default=1, help="printer ID 1 to 4 (default 1)")
    parser.add_argument("--code-page", type=int, default=850, help="code page of the line (default 850)")
    parser.add_argument("--timeout", type=float, default=2.0, help="seconds to wait for a busy printer (default 2)")
    parser.add_argument("--timeout-ms", type=int, help="the same in milliseconds")
    args = parser.parse_args(amounts_as_values(sys.argv[1:] if argv is None else argv))

    try:
        if args.timeout_ms is not None:
            printer = prtstack.open(args.printer, timeout_ms=args.timeout_ms)
        else:
            printer = prtstack.open(args.printer, timeout=args.timeout)
        with printer:
            with printer.transaction() as transaction:
                if transaction.printer_reset:
                    print("the printer was switched off and on since it was last used")
                stripe = printer.read_stripe()
                account = next((t.fields[0] for t in stripe if t.number in (2, 3)), None)
                print(f"passbook account: {account!r}")
                printer.print_text(passbook_line(args.text, args.amount, args.balance), code_page=args.code_page)
                status = printer.status()
            print(f"printed on {printer.info()}")
            if status is not None:
                print(f"the printer reports: {status}")
    except prtstack.PrinterStatusError as e:
        print(f"passbook.py: {e}", file=sys.stderr)
        if e.status is not None and e.status.no_document:
            print("hint: insert the passbook and try again", file=sys.stderr)
        return EXIT[e.category]
    except prtstack.PrinterError as e:
        print(f"passbook.py: {e}", file=sys.stderr)
        return EXIT[e.category]
    except prtstack.StripeReadError as e:
        print(f"passbook.py: {e}", file=sys.stderr)
        print("hint: take the passbook out and insert it again", file=sys.stderr)
        return 7
    except (prtstack.TextEncodingError, prtstack.CodePageError) as e:
        print(f"passbook.py: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
