#!/usr/bin/env python3
"""Checks that no function or lambda of src/ and bindings/ runs over MAX_LINES lines.

A function is measured from the first line of its signature (a signature may span lines, template head
included) to its closing brace; a lambda from its opening `[` to its closing brace. A registration table
(a function holding pybind11 `.def` calls) is a list, not a flow: it is not measured itself, its lambdas
are. tests/layering/long_functions_allow.txt excuses a function by `<path> <function>  # reason`.

Comments, string and character literals (raw strings too) and preprocessor lines are blanked before the
scan, so a brace inside them counts for nothing.

Usage: check_long_functions.py [--root DIR] [--list N]
  --root DIR  the tree to check (default: the repository holding this script)
  --list N    print every function over N lines (allowed or not) and exit 0

Prints file:line of each fault and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

from checker_support import is_registration_table, read_allow_list, report

HERE = pathlib.Path(__file__).resolve().parent
MAX_LINES = 150
TREES = ("src", "bindings")
SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc", ".ipp")
ALLOW = "tests/layering/long_functions_allow.txt"
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept",
           "requires", "co_return", "co_await", "co_yield", "throw", "static_assert"}
# What may stand between a function's closing parenthesis and its body.
QUALIFIERS = re.compile(r"^(?:\s|const\b|volatile\b|noexcept\b|override\b|final\b|mutable\b|constexpr\b|"
                        r"consteval\b|&&|&)*(?:->[^;{}]*)?$")
# A '{' right after a name or a template's '>' opens a braced initializer, unless the head declares a
# scope (namespace, class, enum) or is a statement keyword's block.
BRACED_INIT = re.compile(r"(?:[A-Za-z_]\w*|>)\s*$")
SCOPE_HEAD = re.compile(r"\b(?:namespace|struct|class|enum|union|else|do|try)\s*(?:[A-Za-z_][\w:<>, ]*)?\s*$|"
                        r"\b(?:namespace|struct|class|enum|union)\b")
CTOR_LIST = re.compile(r"^\s*(?:noexcept\s*)?:(?!:)")
ACCESS = re.compile(r"^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")
NAME = re.compile(r"((?:~?[A-Za-z_]\w*\s*::\s*)*~?[A-Za-z_]\w*|operator\s*[^\s(]+)\s*$")


def blank(text):
    """The text with comments, literals and preprocessor lines replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, continued by backslashes.
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or
                                                                       text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and text[i + 1:i + 2].isalnum():
                out.append(" ")  # a digit separator (1'000'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


PAIRS = {")": "(", "]": "[", "(": ")"}


def partner(text, at):
    """The index of the bracket matching the one at text[at] (searching backwards from a closing one,
    forwards from an opening one), or -1."""
    if at < 0 or text[at] not in PAIRS:
        return -1
    mine, other = text[at], PAIRS[text[at]]
    step = 1 if mine == "(" else -1
    depth = 0
    k = at
    while 0 <= k < len(text):
        if text[k] == mine:
            depth += 1
        elif text[k] == other:
            depth -= 1
            if depth == 0:
                return k
        k += step
    return -1


def classify(head):
    """('function', name, offset of the signature's start) / ('lambda', '', offset of '[') / None, for the
    text before a '{' back to the last ';', '{' or '}' outside parentheses."""
    stripped = head.rstrip()
    # A lambda without a parameter list: `[x] {` or `[&] mutable {`.
    bare = re.search(r"\]\s*(?:mutable\s*)?(?:->[^;{}()]*)?$", stripped)
    if bare:
        start = partner(stripped, bare.start())
        return ("lambda", "", start) if start >= 0 else None
    close = stripped.rfind(")")
    if close >= 0 and not QUALIFIERS.match(stripped[close + 1:]):
        # A constructor whose initializer list ends in a braced member (`: a_(a), b_{a} {`).
        first = stripped.find("(")
        shut = partner(stripped, first)
        if shut < 0 or not CTOR_LIST.match(stripped[shut + 1:]) or not stripped.endswith(("}", ")")):
            return None
        close = shut
    if close < 0:
        return None
    opened = partner(stripped, close)
    if opened < 0:
        return None
    before = stripped[:opened].rstrip()
    if before.endswith("]"):
        start = partner(before, len(before) - 1)
        return ("lambda", "", start) if start >= 0 else None
    if re.match(r"\s*(?:namespace|struct|class|enum|union)\b", stripped):
        return None
    # The name stands before the first parenthesis (so a constructor's initializer list names the
    # constructor), a statement's keyword before its condition.
    m = NAME.search(stripped[:stripped.find("(")])
    if not m:
        return None
    name = re.sub(r"\s+", "", m.group(1))
    if name.split("::")[-1] in CONTROL or name in ("else", "do", "try"):
        return None
    access = ACCESS.match(head)
    lead = access.end() if access else 0
    start = lead + len(head[lead:]) - len(head[lead:].lstrip())
    return ("function", name, start)


def units(text):
    """(kind, name, first line, last line, registration?) of every function body and lambda body."""
    code = blank(text)
    line_of = []
    line = 1
    for ch in code:
        line_of.append(line)
        line += ch == "\n"
    stack = []  # (kind, name, first line, has .def)
    head_start = 0
    paren = 0
    found = []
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
            # A braced initializer (`b_{a}` in a constructor's list, `Foo{1}`) is part of the statement
            # or signature around it: after it the head goes on.
            init = not kind and BRACED_INIT.search(head) and not SCOPE_HEAD.search(head)
            if kind:
                stack.append((kind[0], kind[1], line_of[head_start + kind[2]], i, head_start, paren))
            else:
                stack.append((None, None, None, i, head_start if init else None, paren))
            head_start = i + 1
            paren = 0
        elif ch == "}":
            if not stack:
                head_start = i + 1
                continue
            kind, name, first, opened, resume, paren = stack.pop()
            if kind:
                body = code[opened:i]
                found.append((kind, name, first, line_of[i], is_registration_table(body)))
            head_start = resume if kind is None and resume is not None else i + 1
    return found


def long_units(root, limit):
    """(path, line, name, lines, registration?) of every unit over `limit` lines."""
    out = []
    for tree in TREES:
        base = root / tree
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            for kind, name, first, last, registration in units(path.read_text(encoding="utf-8",
                                                                              errors="replace")):
                size = last - first + 1
                if size > limit:
                    out.append((rel, first, name or kind, size, kind == "function" and registration))
    return out


def faults(root):
    allow, out = read_allow_list(root, ALLOW)
    for rel, first, name, size, registration in long_units(root, MAX_LINES):
        if registration or (rel, name) in allow or (rel, name.split("::")[-1]) in allow:
            continue
        out.append(f"{rel}:{first}: {name} runs {size} lines (at most {MAX_LINES}): cut it along its stages")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=str(HERE.parents[1]))
    ap.add_argument("--list", type=int)
    args = ap.parse_args()
    root = pathlib.Path(args.root)
    if args.list is not None:
        for rel, first, name, size, registration in sorted(long_units(root, args.list), key=lambda u: -u[3]):
            print(f"{size:5d} {rel}:{first}: {name}{' (registration)' if registration else ''}")
        return 0
    return report(faults(root), "long functions")


if __name__ == "__main__":
    sys.exit(main())
