#!/usr/bin/env python3
"""Checks that a C caller can read every status code by the family of the function that returned it.

include/qel.h holds one table of every status code (its name, value, family and origin) and names the
family of each status-returning export on the line before it (`/* codes: <family> */`). This checker
reads the header and the exports' sources under src/ffi/ and fails when:
  - a status define is missing from the table, listed twice, or listed with another value;
  - a code of origin `own` (a value this library chose) takes a value another family also uses;
  - an export returning int32_t names no family, or names one that is not in the table;
  - an export, or a helper it calls (by name, within src/ffi/), uses a code of a family other than its
    own and `shared` (the codes every family gives one meaning: 0, -1, -2, -3, -8, -99).
A code counts as used where its name (or a `kName = QEL_...` alias of it) stands in a function body
outside a `case` label: the text tables that describe every code are not returns.

Usage: check_status_codes.py [--root DIR]   (default: the repository holding this script)
Prints each fault and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "layering"))

from check_long_functions import blank, classify  # noqa: E402

HEADER = "include/qel.h"
SOURCES = "src/ffi"
TABLE_ROW = re.compile(r"^\s*\*\s+(QEL_[A-Z0-9_]+)\s+(-?\d+)\s+([a-z][a-z-]*)\s+(given|own)\s*$")
DEFINE = re.compile(r"^#define\s+(QEL_[A-Z0-9_]+)\s+\(?(-?\d+)\)?(?:\s|$)")
# Defines with a number that are not status codes: a size, task states and join kinds (values written
# through out-pointers).
NOT_CODES = re.compile(r"^QEL_(?:POLL_MIN_CAPACITY|WORKFLOW_[A-Z_]+|JOIN_[A-Z_]+)$")
EXPORT = re.compile(r"QEL_EXPORT\s+([A-Za-z_][\w ]*?[\s*]+)(qel_\w+)\s*\(")
FAMILY_NOTE = re.compile(r"/\*\s*codes:\s*([a-z][a-z-]*)\s*\*/\s*$")
ALIAS = re.compile(r"\b(k[A-Z]\w*)\s*=\s*(QEL_[A-Z0-9_]+)\s*;")
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*(?:<[^<>;{}()]*>)?\s*\(")
CASE_LABEL = re.compile(r"\bcase\s+[\w:]+\s*:(?!:)")


def read_table(header_text):
    """({name: (value, family, origin)}, faults) from the header's table rows."""
    table, faults = {}, []
    for line in header_text.splitlines():
        m = TABLE_ROW.match(line)
        if not m:
            continue
        name, value, family, origin = m.group(1), int(m.group(2)), m.group(3), m.group(4)
        if name in table:
            faults.append(f"{HEADER}: {name} is listed twice in the status code table")
        table[name] = (value, family, origin)
    if not table:
        faults.append(f"{HEADER}: no status code table found")
    return table, faults


def check_table(header_text, table):
    faults = []
    defined = {}
    for line in header_text.splitlines():
        m = DEFINE.match(line)
        if m and not NOT_CODES.match(m.group(1)):
            defined[m.group(1)] = int(m.group(2))
    for name, value in defined.items():
        if name not in table:
            faults.append(f"{HEADER}: {name} ({value}) is not in the status code table")
        elif table[name][0] != value:
            faults.append(f"{HEADER}: {name} is {value} but the table lists {table[name][0]}")
    for name in table:
        if name not in defined:
            faults.append(f"{HEADER}: the table lists {name}, which is not defined")
    by_value = {}
    for name, (value, family, _) in table.items():
        by_value.setdefault(value, []).append((name, family))
    for name, (value, family, origin) in table.items():
        if origin != "own" or value == 0:
            continue
        others = [n for n, f in by_value[value] if f != family]
        if others:
            faults.append(f"{HEADER}: {name} ({value}) is a value of this library's own choosing, but "
                          f"{', '.join(sorted(others))} of another family use it")
    return faults


def export_families(header_text, families):
    """({export: family or None}, faults) for every int32_t export, from the note before it."""
    out, faults = {}, []
    lines = header_text.splitlines()
    flat = blank(header_text)
    for m in EXPORT.finditer(flat):
        ret, name = m.group(1).strip(), m.group(2)
        if ret != "int32_t":
            continue
        line = flat.count("\n", 0, m.start())
        note = FAMILY_NOTE.search(lines[line - 1]) if line > 0 else None
        if not note:
            faults.append(f"{HEADER}:{line + 1}: {name} names no family (`/* codes: <family> */` before it)")
            out[name] = None
            continue
        if note.group(1) not in families:
            faults.append(f"{HEADER}:{line + 1}: {name} names the family {note.group(1)}, which has no code")
        out[name] = note.group(1)
    return out, faults


def function_bodies(text):
    """[(name, body)] of every function body in one source (lambdas stay in their function's body)."""
    code = blank(text)
    found, stack = [], []
    head_start, paren = 0, 0
    for i, ch in enumerate(code):
        if ch in "([":
            paren += 1
        elif ch in ")]":
            paren = max(0, paren - 1)
        elif ch == ";" and paren == 0:
            head_start = i + 1
        elif ch == "{":
            head = code[head_start:i]
            kind = classify(head)
            name = kind[1] if kind and kind[0] == "function" else None
            # Macro uses without a semicolon run into the head of the export after them.
            export = re.findall(r"QEL_EXPORT[^;{}]*?\b(qel_\w+)\s*\(", head)
            if name and export:
                name = export[-1]
            inside = any(entry[0] for entry in stack)
            stack.append((name if not inside else None, i, paren))
            head_start, paren = i + 1, 0
        elif ch == "}":
            if stack:
                name, opened, paren = stack.pop()
                if name:
                    found.append((name.split("::")[-1], code[opened:i]))
            head_start = i + 1
    return found


def visible_files(path, root, cache):
    """The source itself and every src/ffi/ header it includes, directly or through another."""
    if path in cache:
        return cache[path]
    cache[path] = {path}
    text = path.read_text(encoding="utf-8", errors="replace")
    for inc in re.findall(r'^#include\s+"(ffi/[^"]+)"', text, re.M):
        header = root / "src" / inc
        if header.is_file():
            cache[path] |= visible_files(header, root, cache)
    return cache[path]


MACRO = re.compile(r"^#define\s+(\w+)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)", re.M)


def macro_exports(text):
    """[(export name, body)] of the exports a function-like macro makes (`qel_x_##name`), one per use."""
    out = []
    for m in MACRO.finditer(text):
        body = m.group(3).replace("\\\n", "\n")
        made = re.search(r"QEL_EXPORT[^(]*\b(qel_\w*)##\s*(\w+)", body)
        if not made:
            continue
        opened = body.find("{")
        for use in re.finditer(r"^\s*" + m.group(1) + r"\(\s*(\w+)", text[m.end():], re.M):
            out.append((made.group(1) + use.group(1), body[opened:]))
    return out


def source_uses(root, table):
    """{(file, function name): (codes used directly, (file, name) of the helpers it calls)} over src/ffi/;
    a call (and a `kName` alias) resolves to the definitions in the caller's file and the headers it
    includes."""
    files = sorted(p for p in (root / SOURCES).rglob("*") if p.suffix in (".cpp", ".hpp") and p.is_file())
    raw = {p: p.read_text(encoding="utf-8", errors="replace") for p in files}
    aliases = {p: {m.group(1): m.group(2) for m in ALIAS.finditer(blank(raw[p])) if m.group(2) in table}
               for p in files}
    bodies = {p: function_bodies(raw[p]) + macro_exports(raw[p]) for p in files}
    names = {p: {n for n, _ in bodies[p]} for p in files}
    cache, uses = {}, {}
    for path in files:
        seen = visible_files(path, root, cache)
        local = {}
        for f in seen:
            local.update(aliases.get(f, {}))
        for name, body in bodies[path]:
            body = CASE_LABEL.sub(" ", body)
            codes = {local.get(w, w) for w in re.findall(r"\b(?:QEL_[A-Z0-9_]+|k[A-Z]\w*)\b", body)
                     if w in table or w in local}
            calls = {(f, m.group(1)) for m in CALL.finditer(body) for f in seen
                     if m.group(1) in names.get(f, ()) and not m.group(1).startswith("qel_")}
            calls.discard((path, name))
            prior = uses.setdefault((path, name), (set(), set()))
            prior[0].update(codes)
            prior[1].update(calls)
    return uses


def reached_codes(key, uses):
    """Every code the function `key` or a helper it calls (transitively) uses."""
    seen, todo, codes = set(), [key], set()
    while todo:
        fn = todo.pop()
        if fn in seen or fn not in uses:
            continue
        seen.add(fn)
        direct, calls = uses[fn]
        codes |= direct
        todo.extend(calls)
    return codes


def check_exports(root, table, exports):
    faults = []
    uses = source_uses(root, table)
    defined = {}
    for path, name in uses:
        if name.startswith("qel_"):
            defined.setdefault(name, []).append((path, name))
    for name, family in sorted(exports.items()):
        if name not in defined:
            faults.append(f"{SOURCES}: {name} is declared in {HEADER} but defined nowhere under {SOURCES}")
            continue
        codes = set().union(*(reached_codes(k, uses) for k in defined[name]))
        foreign = sorted(c for c in codes if table[c][1] not in ("shared", family))
        if family and foreign:
            faults.append(f"{SOURCES}: {name} returns codes of the family {family} but also uses "
                          + ", ".join(f"{c} ({table[c][1]})" for c in foreign))
    return faults


def faults_of(root):
    header_text = (root / HEADER).read_text(encoding="utf-8")
    table, faults = read_table(header_text)
    if not table:
        return faults
    faults += check_table(header_text, table)
    exports, more = export_families(header_text, {f for _, f, _ in table.values()})
    faults += more
    faults += check_exports(root, table, exports)
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=str(HERE.parents[1]))
    args = ap.parse_args()
    found = faults_of(pathlib.Path(args.root))
    for f in found:
        print(f)
    print(f"status codes: {'ok' if not found else f'{len(found)} fault(s)'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
