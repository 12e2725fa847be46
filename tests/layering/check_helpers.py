#!/usr/bin/env python3
"""Checks that shared needs are served from their one home instead of being written again beside it.

Each rule of RULES names a pattern, the folder that is its home (where it may appear freely) and what to
use instead. A line of src/ or bindings/ outside the home that matches is a fault, unless the allow-list
(helpers_allow.txt beside this script) names the rule and the file (or a folder holding it, ending in "/")
with a reason:

    <rule> <path>  # reason

Comments of the code (// to the end of the line) are not checked. An allow-list entry without a reason,
with an unknown rule, or that no longer matches anything is a fault too, so the list stays honest.

Usage: check_helpers.py [--root DIR] [--counts]
  --root DIR  the tree to check (default: the repository holding this script)
  --counts    also print the number of matching lines per rule, before the allow-list applies

Prints file:line and the rule of each fault and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent
SCANNED = ("src", "bindings")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c", ".inl")


@dataclass(frozen=True)
class Rule:
    name: str        # the name allow-list entries use
    pattern: str     # a regular expression matched against each code line
    home: str        # the folder (relative to the root, ending in "/") where the pattern belongs
    advice: str      # what to use instead, printed with each fault


# The calls are matched at global scope only ("::write(", not "sys::write("). To add a rule, add a row: the lint, its counts and the allow-list pick it up from here.
RULES = (
    Rule("raw-open", r"(?<![\w:>)\]])::open(at)?\s*\(", "src/platform/",
         "open files through src/platform/ (open_private_file, open_regular_checked, ...)"),
    Rule("raw-rename", r"(?<![\w:>)\]])::rename(at2?)?\s*\(", "src/platform/",
         "replace files through platform::replace_file / write_file_atomic"),
    Rule("raw-write", r"(?<![\w:>)\]])::(p?write|writev)\s*\(", "src/platform/",
         "write through platform::write_all (loops short writes and EINTR)"),
    Rule("eintr", r"\bEINTR\b", "src/platform/",
         "retry interrupted calls through src/platform/sys.hpp"),
)

ALLOW_LINE = re.compile(r"^(?P<rule>\S+)\s+(?P<path>\S+)\s*(?:#\s*(?P<reason>.*))?$")


def code_of(line):
    """The line without a // comment (a // inside a string literal is rare enough in these calls)."""
    cut = line.find("//")
    return line if cut < 0 else line[:cut]


def scan(root):
    """Yields (rule, relative path, line number, line) for every match outside the rule's home."""
    compiled = [(rule, re.compile(rule.pattern)) for rule in RULES]
    for top in SCANNED:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                code = code_of(line)
                for rule, regex in compiled:
                    if not rel.startswith(rule.home) and regex.search(code):
                        yield rule, rel, number, line.strip()


def read_allow(path):
    """The allow-list as (rule, path, line number) entries, and the faults of the list itself."""
    entries, faults = [], []
    if not path.exists():
        return entries, faults
    known = {rule.name for rule in RULES}
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = ALLOW_LINE.match(line)
        where = f"{path.name}:{number}"
        if not m:
            faults.append(f"{where}: not '<rule> <path>  # reason': {line}")
            continue
        if m["rule"] not in known:
            faults.append(f"{where}: unknown rule {m['rule']} (known: {', '.join(sorted(known))})")
            continue
        if not (m["reason"] or "").strip():
            faults.append(f"{where}: entry {m['rule']} {m['path']} gives no reason")
            continue
        entries.append((m["rule"], m["path"], number))
    return entries, faults


def allowed(entry_path, rel):
    return rel.startswith(entry_path) if entry_path.endswith("/") else rel == entry_path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=HERE.parents[1])
    parser.add_argument("--counts", action="store_true")
    args = parser.parse_args()
    root = args.root.resolve()

    entries, faults = read_allow(HERE / "helpers_allow.txt")
    used = set()
    counts = {rule.name: 0 for rule in RULES}
    for rule, rel, number, line in scan(root):
        counts[rule.name] += 1
        hit = next((e for e in entries if e[0] == rule.name and allowed(e[1], rel)), None)
        if hit:
            used.add(hit)
            continue
        faults.append(f"{rel}:{number}: [{rule.name}] {line} -- {rule.advice}")
    for entry in entries:
        if entry not in used:
            faults.append(f"helpers_allow.txt:{entry[2]}: entry {entry[0]} {entry[1]} matches nothing; remove it")

    if args.counts:
        for name, n in counts.items():
            print(f"{name}: {n} line(s) outside its home")
    for f in faults:
        print(f)
    if not faults:
        print("helpers: ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
