#!/usr/bin/env python3
"""Writes a sample print stream for the document library to standard output: a two-page
account statement of a savings bank, with a transaction start, a page start for each sheet,
bold, underline and double-width text, a bit-image emblem of three 8-dot rows, code page 850
for the national characters, tabs, and a form feed at the end of each page.

    python3 scripts/sample_document.py > statement.prn
    prtctl document statement.prn
"""
import sys

ESC = b"\x1b"


def esc(s):
    return ESC + s.encode("ascii")


def text(s):
    # Code page 850, selected below with ESC O 4.
    return s.encode("cp850")


def line(s=""):
    return text(s) + b"\r\n"


def emblem():
    """A 24-column, 24-dot emblem (a ring around a bar) as three ESC K rows of 8 dots each,
    60 dots an inch across and 72 down, with the line spacing set to 24/216 inch so the rows
    meet."""
    width, height, cx, cy = 24, 24, 11.5, 11.5
    dots = [[False] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            # Columns are 72/60 times as far apart as dot rows: scaled, the ring is round.
            r = (((x - cx) * 72 / 60) ** 2 + (y - cy) ** 2) ** 0.5
            dots[y][x] = 9.0 <= r <= 11.5 or (abs(y - cy) <= 1.5 and abs(x - cx) <= 6)
    out = esc("3") + bytes([24])
    for row in range(3):
        cols = bytearray()
        for x in range(width):
            b = 0
            for bit in range(8):
                if dots[row * 8 + bit][x]:
                    b |= 0x80 >> bit
            cols.append(b)
        out += esc("K") + str(width).encode() + b"M" + bytes(cols) + b"\r\n"
    return out + esc("3") + bytes([36])


def statement():
    s = esc("@")  # the transaction: the printer is ours until the document ends
    s += esc("O") + b"\x04"  # code page 850
    rows = [
        ("02.12.", "Gehalt Dezember", "+2.140,00"),
        ("03.12.", "Miete Sch\u00f6nbrunner Stra\u00dfe 7", "-  860,00"),
        ("05.12.", "B\u00e4ckerei M\u00fcller", "-   12,40"),
        ("07.12.", "Caf\u00e9 du Ch\u00e2teau", "-   23,90"),
        ("09.12.", "Stadtwerke Strom", "-   74,15"),
        ("11.12.", "\u00dcberweisung an Jos\u00e9 Pe\u00f1a", "-  150,00"),
    ]
    more = [
        ("14.12.", "Buchhandlung \u00c5lesund", "-   31,80"),
        ("16.12.", "Zinsen", "+    1,12"),
        ("18.12.", "Versicherung", "-   48,00"),
    ]

    # Page 1.
    s += esc("C")
    s += emblem()
    s += esc("W") + b"\x01" + esc("E") + line("SPARKASSE MUSTERSTADT") + esc("F") + esc("W") + b"\x00"
    s += line("Hauptstra\u00dfe 1, 12345 Musterstadt")
    s += line()
    s += esc("-") + b"1" + line("Kontoauszug 12/2026") + esc("-") + b"0"
    s += line("Konto 0421 7788 00   Blatt 1 von 2")
    s += line()
    s += esc("E") + line("Datum\tBuchung\t\t\t\tBetrag EUR") + esc("F")
    for d, what, amount in rows:
        s += line(f"{d}\t{what:<32}{amount}")
    s += line()
    s += line("\u00dcbertrag auf Blatt 2".ljust(40) + "+1.019,55")
    s += b"\x0c"

    # Page 2.
    s += esc("C")
    s += esc("E") + line("SPARKASSE MUSTERSTADT") + esc("F")
    s += line("Konto 0421 7788 00   Blatt 2 von 2")
    s += line()
    s += line("\u00dcbertrag von Blatt 1".ljust(40) + "+1.019,55")
    for d, what, amount in more:
        s += line(f"{d}\t{what:<32}{amount}")
    s += line()
    s += esc("E") + esc("-") + b"1" + line("Neuer Kontostand".ljust(40) + "+  940,87") + esc("-") + b"0" + esc("F")
    s += line()
    s += b"\x0e" + line("Frohe Feiertage!")  # SO: double width to the end of the line
    s += line("Ihre Sparkasse dankt f\u00fcr Ihr Vertrauen.")
    s += b"\x0c"
    return s


if __name__ == "__main__":
    sys.stdout.buffer.write(statement())
