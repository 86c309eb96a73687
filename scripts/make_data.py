#!/usr/bin/env python3
"""Writes the printer data files of data/: the code-page definition files (7395S.DCP,
8260.DCP, FIOPRT.DCP) and the font files (*.PCH), in the layouts data/README.md describes.

    python3 scripts/make_data.py            # (re)write data/
    python3 scripts/make_data.py --check    # exit 1 when a file in data/ differs

The output is the same on every run: no dates, nothing random. Standard library only; the
characters of the code pages come from Python's codecs.
"""

import argparse
import codecs
import pathlib
import re
import sys

ESC = 0x1B


def read_code_pages(path):
    """The code pages of the one list (platform/code_pages.def), in its order: page ->
    (charset names, families)."""
    pages = {}
    pattern = re.compile(r'^CODE_PAGE\((\d+), "([^"]*)", ([A-Z0-9 |]+), (-?\d+)\)$')
    for line in path.read_text(encoding="ascii").splitlines():
        m = pattern.match(line)
        if m:
            families = {f.strip() for f in m.group(3).split("|")} - {"0"}
            pages[int(m.group(1))] = (m.group(2).split(), families)
    return pages


def python_codec(names):
    """The first of the C library's names that Python's codecs know too."""
    for name in names:
        try:
            return codecs.lookup(name).name
        except LookupError:
            pass
    return None


CODE_PAGES = read_code_pages(pathlib.Path(__file__).resolve().parent.parent / "platform" / "code_pages.def")
# Resident code pages by DCP file (the printer families that read each file).
PAGES_LONG = [p for p, (_, families) in CODE_PAGES.items() if "LONG" in families]
PAGES_8260 = [p for p, (_, families) in CODE_PAGES.items() if "K8260" in families]
# Resident on no printer: always downloaded.
DOWNLOAD_ONLY = [p for p, (_, families) in CODE_PAGES.items() if not families]

CODECS = {p: python_codec(names) for p, (names, _) in CODE_PAGES.items() if python_codec(names)}
NAMES = {813: "ISO8859-7", 876: "OCR-A", 877: "OCR-B", 0: "DEFAULT"}
# For 851, which Python lacks: the line-drawing characters all these DOS pages agree on.
DOS_PAGES = ["cp437", "cp850", "cp852", "cp855", "cp857", "cp860", "cp863", "cp865", "cp866",
             "cp869"]

SENTINEL_PAGE = 0xFFFF
FLAG_ALTERNATE = 0x04


def printable(c):
    return c >= 0x20 and c != 0x7F and not 0x80 <= c <= 0x9F and not 0xD800 <= c <= 0xDFFF


def decode(codec, b):
    try:
        c = ord(bytes([b]).decode(codec))
    except UnicodeDecodeError:
        return 0
    return c if printable(c) else 0


def char_table(page):
    """The 128 characters of bytes 0x80..0xFF; 0 where the page has none (or where Python
    gives no way to know it: 868, 876, 877 and most of 851)."""
    if page in CODECS:
        return [decode(CODECS[page], b) for b in range(0x80, 0x100)]
    if page == 851:
        table = []
        for b in range(0x80, 0x100):
            chars = {decode(codec, b) for codec in DOS_PAGES}
            table.append(chars.pop() if len(chars) == 1 else 0)
        return table
    return [0] * 128


def long_select(page, mode_code=0):
    """ESC 6, ESC I m, ESC [ I 08 00, six 0x00, page high, page low: 18 bytes."""
    return (bytes([ESC, 0x36, ESC, 0x49, mode_code, ESC, 0x5B, 0x49, 0x08, 0x00]) + bytes(6) +
            page.to_bytes(2, "big"))


def page_select(page):
    """ESC [ I alone: selects the page without touching the print mode."""
    return bytes([ESC, 0x5B, 0x49, 0x08, 0x00]) + bytes(6) + page.to_bytes(2, "big")


def short_select(n):
    return bytes([ESC, 0x49, n])


def definition(page, flags):
    """ESC [ T n16, page (high first), name (12), first code, count, bytes a character,
    flags, then the characters as UCS-2 high byte first."""
    chars = char_table(page)
    name = NAMES.get(page, "CP%d" % page).encode("ascii").ljust(12)
    data = (page.to_bytes(2, "big") + name + bytes([0x80, len(chars), 2, flags]) +
            b"".join(c.to_bytes(2, "big") for c in chars))
    return bytes([ESC, 0x5B, 0x54]) + len(data).to_bytes(2, "little") + data


def dcp_long(page):
    # Only the select goes out for a resident page; the definition follows for the others,
    # its flags at byte 40 of the data, where the driver writes 6 for print modes 2, 4, 6, 8.
    if page == 0:
        return long_select(0)
    return long_select(page) + definition(page, FLAG_ALTERNATE)


def dcp_8260(page):
    # Sent unchanged: resident pages print from their resident table, others from the
    # definition.
    if page == 0:
        return short_select(0) + page_select(0)
    if page in PAGES_8260:
        return short_select(0) + definition(page, 0)
    return short_select(FLAG_ALTERNATE) + definition(page, FLAG_ALTERNATE)


def dcp_fioprt(page):
    # The driver sets or clears bit 1 of byte 2 (the short select) for the print mode.
    if page == 0:
        return short_select(0) + page_select(0)
    return short_select(FLAG_ALTERNATE) + definition(page, FLAG_ALTERNATE)


def dcp_file(name, pages, command):
    """Header (16 bytes, not read by the driver), offset of the first entry, the entries
    (next, page, length, data offset; 16-bit, low byte first), a sentinel entry (next 0),
    then the command data of each entry."""
    header = name.encode("ascii").ljust(12) + len(pages).to_bytes(2, "little") + bytes(2)
    first = len(header) + 2
    data_at = first + 8 * (len(pages) + 1)
    entries = b""
    blobs = b""
    for i, page in enumerate(pages):
        blob = command(page)
        entries += b"".join(v.to_bytes(2, "little") for v in
                            (first + 8 * (i + 1), page, len(blob), data_at + len(blobs)))
        blobs += blob
    entries += b"".join(v.to_bytes(2, "little") for v in (0, SENTINEL_PAGE, 0, 0))
    out = header + first.to_bytes(2, "little") + entries + blobs
    assert len(out) <= 0x10000, name
    return out


def glyph(font, code, width):
    """A test pattern, not a letter: a frame with the character code in its middle columns."""
    cols = [0xFF] + [0x81] * (width - 2) + [0xFF]
    for j in range(1, width - 1):
        cols[j] |= ((code >> (j % 8)) & 1) << 3 | ((font >> (j % 4)) & 1) << 5
    return bytes(cols)


def font_record(font, first, level, width, count):
    """ESC [ F, L (low, high), then L bytes: font id, first character, level, bytes a glyph,
    the glyphs."""
    data = bytes([font, first, level, width]) + b"".join(
        glyph(font, first + k, width) for k in range(count))
    return bytes([ESC, 0x5B, 0x46]) + len(data).to_bytes(2, "little") + data


# Font files: (font id, first character, level, bytes a glyph, glyphs) per record. Levels
# spread over 0x20..0x5F so that a unit's level keeps some records and drops others.
PCH_FILES = {
    "P7315.PCH": [(0x01, 0x80, 0x20, 6, 8), (0x01, 0x88, 0x30, 6, 8), (0x02, 0x20, 0x3B, 6, 16),
                  (0x03, 0xB0, 0x5F, 6, 4)],
    "P7325-OP.PCH": [(0x01, 0x80, 0x24, 8, 6), (0x02, 0x80, 0x2E, 8, 6),
                     (0x02, 0xC0, 0x45, 8, 10)],
    "P7325.PCH": [(0x01, 0x80, 0x20, 8, 4), (0x01, 0x84, 0x28, 8, 4), (0x01, 0x88, 0x30, 8, 4),
                  (0x02, 0x20, 0x38, 10, 12), (0x03, 0xE0, 0x50, 8, 8)],
    "P7325-3.PCH": [(0x01, 0x80, 0x22, 6, 16), (0x04, 0x90, 0x31, 12, 5),
                    (0x04, 0xA0, 0x3C, 12, 5), (0x05, 0x30, 0x5A, 6, 10)],
    "P7395-1.PCH": [(0x01, 0x80, 0x2F, 8, 32), (0x02, 0xA0, 0x30, 8, 16),
                    (0x06, 0x41, 0x3A, 16, 3), (0x07, 0x20, 0x4F, 8, 8)],
    "R7325-3.PCH": [(0x21, 0x30, 0x20, 10, 10), (0x21, 0x3A, 0x34, 10, 4),
                    (0x22, 0x41, 0x55, 10, 6)],
    "R7395-1.PCH": [(0x21, 0x30, 0x26, 10, 14), (0x23, 0x30, 0x30, 12, 10),
                    (0x23, 0x3A, 0x3D, 12, 4), (0x24, 0x20, 0x5F, 8, 2)],
}


def all_files():
    files = {
        "7395S.DCP": dcp_file("7395S.DCP", [0] + PAGES_LONG + DOWNLOAD_ONLY, dcp_long),
        "8260.DCP": dcp_file("8260.DCP", [0] + PAGES_8260 + DOWNLOAD_ONLY, dcp_8260),
        "FIOPRT.DCP": dcp_file("FIOPRT.DCP", [0] + PAGES_LONG + DOWNLOAD_ONLY, dcp_fioprt),
    }
    for name, records in PCH_FILES.items():
        files[name] = b"".join(font_record(*r) for r in records)
    return files


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=pathlib.Path, default=root / "data",
                    help="directory of the files (default: data/ of the source tree)")
    ap.add_argument("--check", action="store_true",
                    help="write nothing; exit 1 when a file is missing or differs")
    args = ap.parse_args()
    differ = []
    for name, content in all_files().items():
        path = args.out / name
        if args.check:
            if not path.is_file() or path.read_bytes() != content:
                differ.append(name)
            continue
        args.out.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        print("%-14s %6d bytes" % (name, len(content)))
    if differ:
        print("not as make_data.py writes them: " + " ".join(differ), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
