"""Keeps the docstrings of the type stubs qel/_qel.pyi equal to the texts the native module shows in
help(), so that editors show the same words: every class, method, property and function of the stub
that the module defines gets the module's own text (without the signature header "name(...)", "--"
that the module puts first for inspect.signature).

    PYTHONPATH=build/python /usr/bin/python3 bindings/python/stub_docs.py          # rewrite the stub
    PYTHONPATH=build/python /usr/bin/python3 bindings/python/stub_docs.py --check  # list what differs

The Python suite runs the check, so a text changed on one side only fails there.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import pathlib
import re
import sys
from typing import Any

STUB = pathlib.Path(__file__).resolve().parent / "qel" / "_qel.pyi"


def runtime_doc(obj: Any, name: str | None = None) -> str | None:
    """The help() text of a class, method, property or function, without a signature header: the
    module's "name(self, /, a)", "--" form, or a first line that writes out the signature of `name`."""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return None
    lines = doc.split("\n")
    if len(lines) >= 2 and lines[1] == "--":
        lines = lines[3:]
    elif name and re.match(rf"{re.escape(name)}\(.*\)( -> .*)?$", lines[0]):
        lines = lines[1:]
    text = inspect.cleandoc("\n".join(lines)).strip()
    return text or None


def literal(doc: str, indent: str) -> str:
    """A triple-quoted literal whose value, cleaned as docstrings are, is `doc`."""
    body = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    lines = body.split("\n")
    if len(lines) == 1:
        return f'"""{body}"""'
    rest = "\n".join(indent + line if line else "" for line in lines[1:])
    return f'"""{lines[0]}\n{rest}\n{indent}"""'


def _targets(tree: ast.Module, module: Any):
    """(stub node, runtime object, owner name) for every class, method, property and function of the
    stub that the module has."""
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_") and hasattr(module, node.name):
            cls = getattr(module, node.name)
            yield node, cls, node.name
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name in vars(cls):
                    obj = vars(cls)[member.name]
                    # A static method's own text is its function's: the wrapper's is Python's
                    # generic "staticmethod(function) -> method".
                    if isinstance(obj, (staticmethod, classmethod)):
                        obj = obj.__func__
                    yield member, obj, f"{node.name}.{member.name}"
        elif isinstance(node, ast.FunctionDef) and hasattr(module, node.name):
            yield node, getattr(module, node.name), node.name


def _docstring_node(node: ast.ClassDef | ast.FunctionDef) -> ast.Expr | None:
    first = node.body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        return first
    return None


def generate(source: str, module: Any) -> tuple[str, list[str]]:
    """The stub with the module's texts, and the names whose text differed."""
    tree = ast.parse(source)
    # ast's columns count UTF-8 bytes: the edits are made on the bytes.
    data = source.encode()
    line_starts = [0]
    for line in data.splitlines(keepends=True):
        line_starts.append(line_starts[-1] + len(line))

    def offset(lineno: int, col: int) -> int:
        return line_starts[lineno - 1] + col

    edits: list[tuple[int, int, bytes]] = []
    differs: list[str] = []
    for node, obj, name in _targets(tree, module):
        want = runtime_doc(obj, node.name if isinstance(node, ast.FunctionDef) else None)
        current = _docstring_node(node)
        have = ast.get_docstring(node) if current else None
        if have != want:
            differs.append(name)
        first = node.body[0]
        first_line = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", [])])
        # The body's first statement trails the header ("def f(...) -> T: ...") or has lines of its own.
        inline = data[offset(first.lineno, 0):offset(first.lineno, first.col_offset)].strip() != b""
        indent = " " * (node.col_offset + 4) if inline else " " * first.col_offset
        if current is not None:
            start, end = offset(current.lineno, current.col_offset), offset(current.end_lineno, current.end_col_offset)
            if want is not None:
                edits.append((start, end, literal(want, indent).encode()))
            elif len(node.body) == 1:
                edits.append((start, end, b"..."))
            else:  # the whole line goes, with its newline
                edits.append((offset(current.lineno, 0), offset(current.end_lineno + 1, 0), b""))
        elif want is not None:
            if inline:  # the "..." after the header makes way for the docstring on a line of its own
                start = offset(first.lineno, first.col_offset)
                while data[start - 1 : start] == b" ":
                    start -= 1
                end = offset(first.end_lineno, first.end_col_offset) if len(node.body) == 1 else start
                edits.append((start, end, f"\n{indent}{literal(want, indent)}".encode()))
            else:
                start = offset(first_line, 0)
                gap = "\n" if isinstance(node, ast.ClassDef) else ""
                edits.append((start, start, f"{indent}{literal(want, indent)}\n{gap}".encode()))
    for start, end, text in sorted(edits, reverse=True):
        data = data[:start] + text + data[end:]
    return data.decode(), differs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only list the names whose text differs")
    args = parser.parse_args()
    # The source package beside this script has no native module: import the built one.
    here = STUB.parent.parent
    sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != here]
    module = importlib.import_module("qel._qel")
    source = STUB.read_text()
    new, differs = generate(source, module)
    if args.check:
        for name in differs:
            print(f"{STUB}: the docstring of {name} differs from the module's")
        return 1 if differs else 0
    if new != source:
        STUB.write_text(new)
    print(f"{STUB}: {len(differs)} docstrings rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
