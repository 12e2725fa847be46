#!/usr/bin/env python3
"""Checks that the tree depends downward, on the sources:

  top level     a folder of src/ includes only itself and the folders CMakeLists.txt declares before it
                (its qel_folder_library lines, in dependency order); src/ffi and bindings/ sit above all
  the mesh      every include between units of src/zere/ follows src/zere/TIERS: a file includes its own
                unit and units listed before it, never one after it; every folder of src/zere/ has a
                place in the table
  headers       never include zere/node/node.hpp (the node sits above every component; only .cpp files
                may reach it)
  assembly      zere/assembly/ is included by nothing outside it: it builds and wires the node, and
                nothing builds on it
  no pairs      no two folders of src/ (at the top, and the sub-folders of one library, the mesh's by
                its units) include each other
  the door      every include between folders of bindings/python/src/ follows its TIERS table the same
                way, every folder has a place there, and the folders it marks thin await only to hand a
                library's result on (each `co_await` is a `co_return co_await`): their flows live in src/

Prints each offending line (file:line: what) and exits 1 when there is one.
`--root DIR` checks another checkout (the checker's own test plants faults in a copy)."""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
AWAIT = re.compile(r"\bco_await\b")
FORWARD = re.compile(r"\bco_return\s+co_await\b")
BINDINGS = pathlib.PurePosixPath("bindings/python/src")
LIBRARY = re.compile(r'^\s*qel_(?:folder_library|zere_tiers)\(\s*(\S+)\s+src/(\S+?)[\s)]', re.M)
SOURCES = (".hpp", ".cpp", ".h", ".c")


def read_tiers(path, special=()):
    """[(tier, [unit, ...]), ...] in order, from the `tier: unit unit ...` lines of TIERS; lines whose
    name is in `special` are kept apart (returned second, by name) instead of being tiers."""
    tiers = []
    extra = {}
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, sep, units = line.partition(":")
        if not sep or not units.split():
            raise SystemExit(f"{path}:{n}: expected `<tier>: <unit> ...`")
        if name.strip() in special:
            extra[name.strip()] = units.split()
            continue
        tiers.append((name.strip(), units.split()))
    return (tiers, extra) if special else tiers


def includes(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    for m in INCLUDE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1)


def unit_of(parts, units):
    """The unit a path under src/zere/ belongs to: its sub-folder unit when the table has one."""
    if len(parts) < 2:
        return None
    if len(parts) > 2 and f"{parts[0]}/{parts[1]}" in units:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def check(root):
    faults = []
    src = root / "src"
    zere = src / "zere"

    # Top level: the order of CMakeLists.txt's folder libraries.
    cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    order = [folder for _, folder in LIBRARY.findall(cmake)]
    rank = {folder: i for i, folder in enumerate(order)}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            continue  # src/ffi: the exports sit above every folder library
        for line, inc in includes(path):
            target = inc.split("/", 1)[0]
            if target in rank and rank[target] > rank[folder]:
                faults.append(f"{path.relative_to(root)}:{line}: src/{folder} includes {inc}, "
                              f"declared after it in CMakeLists.txt")

    # The mesh: the tier table.
    tiers = read_tiers(zere / "TIERS")
    units = [u for _, row in tiers for u in row]
    position = {u: i for i, u in enumerate(units)}
    tier_of = {u: name for name, row in tiers for u in row}
    if len(position) != len(units):
        faults.append("src/zere/TIERS: a unit is listed twice")
    for d in sorted(p for p in zere.iterdir() if p.is_dir()):
        if d.name not in position:
            faults.append(f"src/zere/{d.name}/: not in src/zere/TIERS")
    for u in units:
        if not (zere / u).is_dir():
            faults.append(f"src/zere/TIERS: unit {u} is not a folder of src/zere/")
    for path in sorted(zere.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        own = unit_of(path.relative_to(zere).parts, position)
        if own is None or own not in position:
            continue
        for line, inc in includes(path):
            if not inc.startswith("zere/"):
                continue
            target = unit_of(pathlib.PurePosixPath(inc).parts[1:], position)
            if target is None or target == own or target not in position:
                continue
            if position[target] > position[own]:
                faults.append(f"{path.relative_to(root)}:{line}: {own} ({tier_of[own]}) includes {inc}, "
                              f"of {target} ({tier_of[target]}), which sits above it")

    # Headers never include the node; nothing outside the assembly includes it.
    for base in (src, root / "bindings"):
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES:
                continue
            inside_assembly = (zere / "assembly") in path.parents
            for line, inc in includes(path):
                if path.suffix == ".hpp" and inc == "zere/node/node.hpp" and zere in path.parents:
                    faults.append(f"{path.relative_to(root)}:{line}: a header includes {inc}")
                if inc.startswith("zere/assembly/") and not inside_assembly:
                    faults.append(f"{path.relative_to(root)}:{line}: includes the node's assembly: {inc}")
    faults += mutual_pairs(root, src, units)
    faults += check_bindings(root)
    return faults


def folder_edges(base, folder_of, resolves):
    """{(from, to): first "file:line"} over the includes between distinct folders of `base`."""
    edges = {}
    for path in sorted(base.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        own = folder_of(path.relative_to(base).parts)
        if own is None:
            continue
        for line, inc in includes(path):
            if not resolves(inc):
                continue
            target = folder_of(pathlib.PurePosixPath(inc).parts)
            if target is not None and target != own:
                edges.setdefault((own, target), f"{path}:{line}")
    return edges


def pairs_of(edges, root, what):
    faults = []
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            faults.append(f"{pathlib.Path(where).relative_to(root)}: {what} {a} and {b} include each other "
                          f"(also {pathlib.Path(edges[(b, a)]).relative_to(root)})")
    return faults


def mutual_pairs(root, src, zere_units):
    """Two folders of src/ that include each other: at the top, and inside each library (the mesh by
    its units, so that a unit inside another unit's folder counts as its own)."""
    def top(parts):
        return parts[0] if len(parts) > 1 else None

    def inner(parts):
        if len(parts) < 3:
            return None
        if parts[0] == "zere":
            unit = unit_of(parts[1:], zere_units)
            return f"zere/{unit}" if unit in zere_units else None
        return f"{parts[0]}/{parts[1]}"

    exists = lambda inc: (src / inc).is_file()
    return pairs_of(folder_edges(src, top, exists), root, "src/ folders") + pairs_of(
        folder_edges(src, inner, exists), root, "src/ folders")


def check_bindings(root):
    """The folders of the Python module follow bindings/python/src/TIERS; the thin ones only forward."""
    base = root / BINDINGS
    table = base / "TIERS"
    if not base.is_dir():
        return []
    if not table.is_file():
        return [f"{BINDINGS}/TIERS: missing"]
    faults = []
    tiers, extra = read_tiers(table, special=("thin",))
    folders = [f for _, row in tiers for f in row]
    position = {f: i for i, f in enumerate(folders)}
    tier_of = {f: name for name, row in tiers for f in row}
    if len(position) != len(folders):
        faults.append(f"{BINDINGS}/TIERS: a folder is listed twice")
    for d in sorted(p for p in base.iterdir() if p.is_dir() and p.name != "__pycache__"):
        if d.name not in position:
            faults.append(f"{BINDINGS}/{d.name}/: not in {BINDINGS}/TIERS")
    for f in folders + extra.get("thin", []):
        if not (base / f).is_dir():
            faults.append(f"{BINDINGS}/TIERS: {f} is not a folder of {BINDINGS}/")

    def folder(parts):
        return parts[0] if len(parts) > 1 and parts[0] in position else None

    # An include names a folder of the module only when the file is there (else it is one of src/).
    edges = folder_edges(base, folder, lambda inc: (base / inc).is_file())
    for (own, target), where in sorted(edges.items()):
        if position[target] > position[own]:
            faults.append(f"{pathlib.Path(where).relative_to(root)}: {own} ({tier_of[own]}) includes {target} "
                          f"({tier_of[target]}), which sits above it")
    faults += pairs_of(edges, root, "bindings folders")
    for f in extra.get("thin", []):
        for path in sorted((base / f).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            for n, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                code = text.split("//", 1)[0]
                if len(AWAIT.findall(code)) > len(FORWARD.findall(code)):
                    faults.append(f"{path.relative_to(root)}:{n}: the thin face {f} runs a flow of its own "
                                  f"(a co_await that is not a co_return co_await): move it into its library")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    args = parser.parse_args()
    faults = check(args.root.resolve())
    for f in faults:
        print(f)
    if not faults:
        print("layering: ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
