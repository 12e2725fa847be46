#!/usr/bin/env python3
"""Checks that shared needs are served from their one home instead of being written again beside it.

Each rule of RULES names a pattern, the folder (or file) that is its home (where it may appear freely)
and what to use instead. A line of src/ or bindings/ (or of the rule's own trees, such as tests/) outside
the home that matches is a fault (a rule with a scope checks only the lines under its scope; a rule with
`then` only the lines that the `then` pattern follows within `window` lines, unless the `unless` pattern
appears there too; a rule that asks `why` only the lines with no comment of their own or just above; a
`poll` rule only the sleeps that step a bounded poll written out by hand, see poll_loops.py), unless the allow-list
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

from poll_loops import in_bounded_poll

HERE = pathlib.Path(__file__).resolve().parent
SCANNED = ("src", "bindings")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c", ".inl")


@dataclass(frozen=True)
class Rule:
    name: str        # the name allow-list entries use
    pattern: str     # a regular expression matched against each code line
    home: str        # the folder (relative to the root, ending in "/") where the pattern belongs
    advice: str      # what to use instead, printed with each fault
    scope: str = ""  # only paths under this prefix are checked (default: all of src/ and bindings/)
    then: str = ""   # when set, a match counts only when this pattern follows within `window` lines
    unless: str = ""  # ... and this one does not appear in those lines
    window: int = 0
    trees: tuple = SCANNED  # the top folders the rule reads
    why: bool = False  # a match is excused by a // comment on its line (or a comment line just above)
    poll: bool = False  # a match counts only as the step of a hand-written bounded poll (poll_loops.py)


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
    # Inside platform, one loop writes a whole buffer; the other writers (the fault seam) call it.
    Rule("write-loop", r"(?<![\w:>)\]])::write\s*\(", "src/platform/fs.cpp",
         "write a whole buffer through platform::write_all", scope="src/platform/"),
    # A store lock taken and the store written shortly after: a read-modify-write of its own.
    Rule("locked-update",
         r"\b(lock_blocking|lock_polled|try_lock_once|lock_exclusive|lock_until|StoreLock::acquire(_blocking)?)\s*\(",
         "src/platform/",
         "change a store file through platform::update_locked (platform/locked_update.hpp)",
         then=r"\b(write_text|write_file|write_file_atomic|replace_file|save_now|save_for_update|"
              r"save_store_file_now)\s*\(",
         unless=r"\bupdate_locked\s*\(", window=40),
    Rule("lossy-utf8", r"(?i)\\xEF\\xBF\\xBD", "src/base/",
         "repair outside text with qel::lossy_utf8 (base/text.hpp)"),
    # The ranges of a UTF-8 sequence's second byte (here the surrogates' bound after ED).
    Rule("utf8-sequence", r"==\s*0x[eE][dD]\)\s*\w+\s*=\s*0x9[fF]", "src/base/text.hpp",
         "read a UTF-8 sequence with qel::utf8_run_at (base/text.hpp)"),
    Rule("decimal-u64", r">\s*\(\s*[A-Za-z_][\w:]*\s*-\s*\w+\s*\)\s*/\s*10\b", "src/base/",
         "read a decimal number with qel::parse_decimal_u64 (base/text.hpp)"),
    Rule("json-value-reader",
         r"Result<nlohmann::(ordered_)?json,\s*TextError>\s+\w+\s*\(\s*(json_record::)?TextReader\s*&",
         "src/base/", "read a free JSON value with json_record::read_json_value (base/json_value_text.hpp)"),
    # A Python object's end written out again instead of through the holder kit: its forked-child
    # branch (keep the shares alive, since the threads are the parent's), or the release of its runtime
    # share on a Python thread.
    Rule("runtime-holder",
         r"\babandon\s*\(|!\s*[\w.]+\.is_current\s*\(\s*\)|PyGILState_Check\s*\(\s*\)\s*\)\s*release_guard\s*\(",
         "bindings/python/src/boundary/",
         "end an object's shares with RuntimeHolder, end_shares, kept_in_child or release_runtime_share "
         "(boundary/holder.hpp)",
         scope="bindings/python/src/"),
    Rule("record-reader", r"unknown field `|expected \{\} with \{\} elements", "src/base/",
         "read a record with json_record::read_record (base/json_record_text.hpp), its refusals included"),
    # Large blocks kept for reuse (huge-page aligned, faulted in ahead of the writes): one pool for the mesh.
    Rule("large-blocks", r"\bMADV_(HUGEPAGE|POPULATE_WRITE)\b|\b(aligned_alloc|posix_memalign)\s*\(",
         "src/zere/wire/large_blocks.cpp",
         "keep large blocks in zere::LargeBlocks (zere/wire/large_blocks.hpp)", scope="src/zere/"),
    # The barrier forced on every thread of the process: registered once, asked for from one place.
    Rule("process-barrier", r"\bSYS_membarrier\b|\bMEMBARRIER_CMD_", "src/bus/shard/process_barrier.cpp",
         "force the barrier through bus::process_barrier (bus/shard/process_barrier.hpp)"),
    # An error is told apart by its kind or the data it carries, never by reading its text back: the text
    # is for people and may change. The home lies outside the trees read, so no file of src/ or bindings/
    # may do it.
    Rule("error-text",
         r"(?:\bmessage|\.to_string\(\))\)?\s*\.\s*(?:(?:starts_with|ends_with|find|rfind|contains)\s*\(|"
         r"substr\s*\(\s*0\s*,[^;]*?\)\s*[!=]=)",
         "tests/",
         "tell the error by its kind or the data it carries (peer_failure, AdapterError::membership_refusal, "
         "ServeError::subnet_kind, ...), not by its text"),
    # The tests wait through one kit: a condition polled with a bound, or a window in which nothing
    # may happen. A private copy of the poll loop drifts (its own bound, its own step, no last check).
    Rule("private-wait",
         r"^\s*(template\s*<[^>]*>\s*)?((static|inline|constexpr)\s+)*(bool|auto)\s+eventually\s*\(|"
         r"\beventually\s*=\s*\[",
         "tests/support/",
         "wait with qel::test::eventually, wait_until or nothing_within (tests/support/wait.hpp)",
         trees=("tests",)),
    # A sleep of real time in a test is a poll step, a window or a kill point: the first two have the
    # kit; the others say on their line why time is what they need (a kill point, a slow handler).
    # A clock's own sleep (`clock->sleep(...)`, `shutdown.sleep_until(...)`) is not counted: a test drives it.
    Rule("bare-sleep", r"(?<![\w>.])(sleep|sleep_for|sleep_until|usleep|nanosleep)\s*\(",
         "tests/support/",
         "wait on the event with qel::test::eventually or nothing_within (tests/support/wait.hpp), "
         "or say on the line why the test sleeps (// the kill point, // a slow handler, ...)",
         trees=("tests",), why=True),
    # A comment does not excuse a bounded poll written out by hand: that is the kit's `eventually`.
    Rule("hand-poll", r"(?<![\w>.])(sleep|sleep_for|sleep_until|usleep|nanosleep)\s*\(",
         "tests/support/",
         "a bounded poll written out by hand: wait with qel::test::eventually or wait_until "
         "(tests/support/wait.hpp); a program without the kit says \"no kit\" on the line",
         trees=("tests",), poll=True),
)

ALLOW_LINE = re.compile(r"^(?P<rule>\S+)\s+(?P<path>\S+)\s*(?:#\s*(?P<reason>.*))?$")


def code_of(line):
    """The line without a // comment (a // inside a string literal is rare enough in these calls)."""
    cut = line.find("//")
    return line if cut < 0 else line[:cut]


def comment_of(line):
    """The text of the line's // comment, or "" when it has none."""
    cut = line.find("//")
    return "" if cut < 0 else line[cut + 2:].strip()


def says_why(lines, index):
    """Whether the line at `index` carries its reason: a // comment of its own, or a comment line just above."""
    if comment_of(lines[index]):
        return True
    return index > 0 and lines[index - 1].lstrip().startswith("//")


def follows(rule, then, unless, codes, index):
    """Whether a match of `rule` at codes[index] counts: with a `then` pattern, it must follow within
    the window and the `unless` pattern must not."""
    if then is None:
        return True
    window = codes[index:index + rule.window]
    if not any(then.search(c) for c in window):
        return False
    return unless is None or not any(unless.search(c) for c in window)


def scan(root):
    """Yields (rule, relative path, line number, line) for every match outside the rule's home."""
    compiled = [(rule, re.compile(rule.pattern, re.M), re.compile(rule.then) if rule.then else None,
                 re.compile(rule.unless) if rule.unless else None) for rule in RULES]
    tops = sorted({top for rule in RULES for top in rule.trees})
    for top in tops:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            codes = [code_of(line) for line in lines]
            whole = "\n".join(codes)
            # The rules that read this file and match it somewhere; most files match none.
            rules = [c for c in compiled if top in c[0].trees and not rel.startswith(c[0].home)
                     and rel.startswith(c[0].scope) and c[1].search(whole)]
            for rule, regex, then, unless in rules:
                for index, code in enumerate(codes):
                    if not regex.search(code) or (rule.why and says_why(lines, index)):
                        continue
                    if rule.poll and not in_bounded_poll(lines, codes, index):
                        continue
                    if follows(rule, then, unless, codes, index):
                        yield rule, rel, index + 1, lines[index].strip()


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
