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
                library's result on (each `co_await` is a `co_return co_await`): their flows live in src/;
                nor does a thin face's function (or lambda) of more than FLOW_LINES lines call more than
                FLOW_CALLS distinct library functions (qualified names outside std, pybind11, fmt, Boost and
                the module's own py:: helpers), unless tests/layering/thin_faces_allow.txt lists it with a
                reason: that is an assembly, which belongs in its library. Registration tables (functions
                holding `.def` calls) are measured by their lambdas.

Prints each offending line (file:line: what) and exits 1 when there is one.
`--root DIR` checks another checkout (the checker's own test plants faults in a copy)."""
import argparse
import pathlib
import re
import sys

from checker_support import is_registration_table, read_allow_list

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
AWAIT = re.compile(r"\bco_await\b")
FORWARD = re.compile(r"\bco_return\s+co_await\b")
BINDINGS = pathlib.PurePosixPath("bindings/python/src")
LIBRARY = re.compile(r'^\s*qel_(?:folder_library|zere_tiers)\(\s*(\S+)\s+src/(\S+?)[\s)]', re.M)
SOURCES = (".hpp", ".cpp", ".h", ".c")
# A thin face's function longer than this that calls more library functions than FLOW_CALLS assembles a
# flow. The figures sit above what converting arguments and handing a result on takes (the longest
# forwarding functions call at most five).
FLOW_LINES = 40
FLOW_CALLS = 5
QUALIFIED_CALL = re.compile(r"\b((?:[A-Za-z_]\w*::)+)([A-Za-z_]\w*)\s*(?:<[^;()]*>)?\s*\(")
NOT_LIBRARY = ("std::", "pyb::", "py::", "pybind11::", "fmt::", "boost::")
LAMBDA_HEAD = re.compile(r"\]\s*(?:\(.*\))?\s*(?:mutable\s*)?(?:->[^{]*)?\{$")
NOT_FUNCTION = re.compile(r"(?:namespace|struct|class|enum|union|extern|template)\b")
THIN_ALLOW = pathlib.PurePosixPath("tests/layering/thin_faces_allow.txt")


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
    allow, allow_faults = read_thin_allow(root)
    faults += allow_faults
    for f in extra.get("thin", []):
        for path in sorted((base / f).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            faults += assembled_flows(root, path, allow)
            for n, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                code = text.split("//", 1)[0]
                if len(AWAIT.findall(code)) > len(FORWARD.findall(code)):
                    faults.append(f"{path.relative_to(root)}:{n}: the thin face {f} runs a flow of its own "
                                  f"(a co_await that is not a co_return co_await): move it into its library")
    return faults


def code_of(line):
    return line.split("//", 1)[0]


def block_end(lines, start):
    """The index of the line closing the brace block opened on lines[start]."""
    depth = 0
    for j in range(start, len(lines)):
        c = code_of(lines[j])
        depth += c.count("{") - c.count("}")
        if depth <= 0:
            return j
    return len(lines) - 1


def flow_units(lines):
    """(name, first, last) of each function defined at the left margin and of each lambda."""
    for i, line in enumerate(lines):
        c = code_of(line).rstrip()
        if not c.endswith("{"):
            continue
        # The head is this line and the lines just above it back to the last one that ended a statement or
        # a block, so a one-line function right above is not taken for this one's name.
        top = i
        while top > max(0, i - 3) and not code_of(lines[top - 1]).rstrip().endswith((";", "}", "{")) \
                and code_of(lines[top - 1]).strip():
            top -= 1
        head = " ".join(code_of(l) for l in lines[top:i + 1])
        if line[:1].strip() and not NOT_FUNCTION.match(line) and "(" in head:
            name = re.findall(r"([A-Za-z_]\w*)\s*\(", head.rsplit(")", 1)[0] + ")")
            yield (name[0] if name else "?"), i, block_end(lines, i)
        elif LAMBDA_HEAD.search(c):
            yield "lambda", i, block_end(lines, i)


def read_thin_allow(root):
    """{(path, function name)} the assembly sign excuses, from `<path> <function>  # reason` lines."""
    return read_allow_list(root, THIN_ALLOW)


def assembled_flows(root, path, allow):
    """The functions of a thin face's file that assemble a flow (see FLOW_LINES)."""
    rel = path.relative_to(root).as_posix()
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    faults = []
    for name, first, last in flow_units(lines):
        body = [code_of(l) for l in lines[first:last + 1]]
        if name != "lambda" and is_registration_table("\n".join(body)):
            continue  # a registration table: its lambdas are measured one by one
        if last - first + 1 <= FLOW_LINES or (rel, name) in allow:
            continue
        calls = {m.group(1) + m.group(2) for b in body for m in QUALIFIED_CALL.finditer(b)
                 if not m.group(1).startswith(NOT_LIBRARY)}
        if len(calls) > FLOW_CALLS:
            faults.append(f"{rel}:{first + 1}: the thin face runs a flow of its own ({name}: {last - first + 1} "
                          f"lines calling {len(calls)} library functions): move it into its library")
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
