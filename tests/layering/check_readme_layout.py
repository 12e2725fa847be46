#!/usr/bin/env python3
"""Checks that the README's "Layout" block names every folder a newcomer meets in the tree.

The folders checked, and the depth at which each part of the tree is mapped:
  - every folder of src/ (src/<library>/) and every unit of the mesh (the folders of src/zere/, and the
    units src/zere/TIERS names with a slash, `<folder>/<sub>`);
  - every folder of bindings/python/ and of bindings/python/src/ (the faces);
  - every folder of tests/ that does not mirror a folder of src/ (tests/<library>/ are the mirror the
    layout states once);
  - every folder of bench/ and examples/.

A folder is named when a line of the block starts with its path or a path inside it (a line indented
under a top-level entry continues that entry's path: "  identity/" under "src/zere/" is
src/zere/identity/), or when the block mentions such a path anywhere ("tests/c", "tests/python"). A
folder entry (a line that starts with a path ending in "/") that the tree no longer has is a fault
too, so that the map does not point at what is gone.

Usage: check_readme_layout.py [--root DIR]
Prints each fault and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ENTRY = re.compile(r"^( *)([\w.-][\w./-]*)")
MENTION = re.compile(r"(?<![\w./-])((?:[\w.-]+/)+[\w.-]*)")
# Top-level entries whose lines below them continue their path.
CHECKED_TOPS = ("src/", "bindings/", "tests/", "bench/", "examples/")


def layout_block(readme):
    """The text of the fenced block under "## Layout"."""
    text = readme.read_text(encoding="utf-8")
    m = re.search(r"^## Layout\s*\n(.*?)^```\s*\n(.*?)^```", text, re.S | re.M)
    return m.group(2) if m else None


def named_paths(block):
    """The paths the block lists as entries (with their parents' paths, and the folders above them),
    and every path it mentions."""
    entries, mentions, parent = set(), set(), ""
    for line in block.splitlines():
        m = ENTRY.match(line)
        rest = line
        # Entries start at the margin or a few spaces in; a line indented to the descriptions' column
        # continues a description.
        if m and len(m.group(1)) < 8:
            indent, token = len(m.group(1)), m.group(2)
            if indent == 0:
                parent = token if token.endswith("/") else ""
                entries.add(token)
            elif parent:
                entries.add(parent + token)
            rest = line[m.end():]
        # A path in the description stands for itself (an indented entry's own path is not one).
        mentions.update(MENTION.findall(rest))
    named = set()
    for path in entries | mentions:
        parts = path.rstrip("/").split("/")
        for k in range(1, len(parts) + 1):
            named.add("/".join(parts[:k]))
    return named, {e.rstrip("/") for e in entries if e.endswith("/")}


def folders(base):
    return sorted(p.name for p in base.iterdir() if p.is_dir() and not p.name.startswith((".", "__"))) \
        if base.is_dir() else []


def tree_folders(root):
    """The folders the layout must name."""
    want = []
    src = folders(root / "src")
    want += [f"src/{d}" for d in src]
    want += [f"src/zere/{d}" for d in folders(root / "src" / "zere")]
    tiers = root / "src" / "zere" / "TIERS"
    if tiers.exists():
        for line in tiers.read_text(encoding="utf-8").splitlines():
            line = line.split("#", 1)[0]
            if ":" in line:
                want += [f"src/zere/{u}" for u in line.split(":", 1)[1].split() if "/" in u]
    want += [f"bindings/python/{d}" for d in folders(root / "bindings" / "python")]
    want += [f"bindings/python/src/{d}" for d in folders(root / "bindings" / "python" / "src")]
    want += [f"tests/{d}" for d in folders(root / "tests") if d not in src]
    want += [f"bench/{d}" for d in folders(root / "bench")]
    want += [f"examples/{d}" for d in folders(root / "examples")]
    return want


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=HERE.parents[1])
    args = parser.parse_args()
    root = args.root.resolve()

    block = layout_block(root / "README.md")
    if block is None:
        print("README.md: no \"## Layout\" section with a fenced block")
        return 1
    named, listed = named_paths(block)
    faults = [f"README.md layout: {f}/ is not listed (add a line for it)" for f in tree_folders(root)
              if f not in named]
    # Folder entries of the checked tops that point at no folder.
    for path in sorted(listed):
        if not path.startswith(CHECKED_TOPS):
            continue
        if not (root / path).exists():
            faults.append(f"README.md layout: {path}/ names a folder the tree does not have")
    for f in faults:
        print(f)
    if not faults:
        print("readme layout: ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
