#!/usr/bin/env python3
"""The README layout checker's own test: the tree passes; a folder added to each mapped part of the tree
without a line in the layout fails it, and so does a layout line whose folder is gone."""
import pathlib
import shutil
import sys
import tempfile

from checker_support import run_checker, tree_failures

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "layering" / "check_readme_layout.py"
TOPS = ("src", "bindings", "tests", "bench", "examples")


def run(root):
    return run_checker(CHECKER, root)


def skeleton(tmp):
    """The folders of the tree (no files), the README and the mesh's tier table."""
    copy = pathlib.Path(tmp) / "tree"
    shutil.rmtree(copy, ignore_errors=True)
    for top in TOPS:
        for d in [ROOT / top, *(ROOT / top).rglob("*")]:
            if d.is_dir() and "__pycache__" not in d.parts and "corpus" not in d.parts:
                (copy / d.relative_to(ROOT)).mkdir(parents=True, exist_ok=True)
    shutil.copy(ROOT / "README.md", copy / "README.md")
    shutil.copy(ROOT / "src" / "zere" / "TIERS", copy / "src" / "zere" / "TIERS")
    return copy


def main():
    failures = tree_failures(CHECKER, ROOT)
    # A new folder in each mapped part: the layout must name it.
    added = ["src/newlib", "src/zere/newunit", "bindings/python/src/newface", "tests/newsuite", "bench/newbench",
             "examples/newexample"]
    with tempfile.TemporaryDirectory(prefix="qel-layout-") as tmp:
        for rel in added:
            copy = skeleton(tmp)
            (copy / rel).mkdir(parents=True)
            code, out = run(copy)
            if code != 1 or f"{rel}/ is not listed" not in out:
                failures.append(f"an unlisted {rel}/: exit {code}, output:\n{out}")
        # A tests/ folder that mirrors a src/ folder needs no line of its own.
        copy = skeleton(tmp)
        (copy / "src" / "newlib").mkdir()
        (copy / "tests" / "newlib").mkdir()
        code, out = run(copy)
        if "tests/newlib/" in out:
            failures.append(f"a mirrored tests folder is reported:\n{out}")
        # A folder that is gone while its line stays.
        copy = skeleton(tmp)
        shutil.rmtree(copy / "src" / "zere" / "sensing")
        code, out = run(copy)
        if code != 1 or "src/zere/sensing/ names a folder the tree does not have" not in out:
            failures.append(f"a listed folder that is gone: exit {code}, output:\n{out}")
        # A line taken out of the layout.
        copy = skeleton(tmp)
        readme = copy / "README.md"
        text = readme.read_text(encoding="utf-8")
        line = next(l for l in text.splitlines() if l.startswith("src/cortex/"))
        readme.write_text(text.replace(line + "\n", ""), encoding="utf-8")
        code, out = run(copy)
        if code != 1 or "src/cortex/ is not listed" not in out:
            failures.append(f"a removed layout line: exit {code}, output:\n{out}")
    total = len(added) + 4
    for f in failures:
        print(f)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
