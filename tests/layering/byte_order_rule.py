"""Finds integers packed into or read from bytes by hand-written shifts, which belong in src/base/le_bytes.hpp.

A hit is a line that shifts by a whole number of bytes (8, 16, ..., 56, or 8 * i in a loop) where bytes are in
play: a right shift narrowed to a byte (a uint8_t or char cast, or a 0xff mask) stores an integer, and a left
shift on a line that indexes into a buffer reads one. Shifts of whole words (bit 48 flags, 128-bit products,
hash mixing on integers) index nothing and narrow to nothing, so they pass. Comments and literals are blanked
before matching, so a comment that shows a layout is not a hit."""
import re

# The amount stands alone: `24 - 8 * level` picks an octet of a packed field by its position, which is a
# bit-field layout rather than a byte order.
_BYTE_SHIFT = r"\(?\s*(?:(?:8|16|24|32|40|48|56)[uU]?[lL]{0,2}\b|8\s*\*\s*\w+|\w+\s*\*\s*8\b)(?!\s*[-+])"
_STORE = re.compile(r">>\s*" + _BYTE_SHIFT)
_LOAD = re.compile(r"<<\s*" + _BYTE_SHIFT)
# Narrowed to one byte: the store side of a hand-packed integer.
_TO_BYTE = re.compile(r"\buint8_t\b|\bstd::byte\b|<\s*(?:unsigned\s+)?char\s*>|\(\s*(?:unsigned\s+)?char\s*\)|&\s*0[xX][fF]{2}\b")
# A buffer element: the load side.
_INDEXED = re.compile(r"[\w)\]]\s*\[[^\[\]]+\]")
_TOKENS = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)


def _blank(text):
    """Comments and string or character literals become spaces; line breaks stay, so line numbers hold."""
    return _TOKENS.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def hand_byte_shifts(path, text):
    """(line_number, line) for each line of `text` (the source of `path`) that packs or unpacks an integer's
    bytes by hand. `path` is accepted so callers can report it; the rule itself reads only the text."""
    del path
    hits = []
    raw_lines = text.split("\n")
    for number, line in enumerate(_blank(text).split("\n"), start=1):
        store = _STORE.search(line) and _TO_BYTE.search(line)
        load = _LOAD.search(line) and _INDEXED.search(line)
        if store or load:
            hits.append((number, raw_lines[number - 1]))
    return hits
