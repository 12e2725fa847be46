#!/usr/bin/env python3
"""Checks the include direction of the mesh's folders, so the tree keeps depending downward:

  src/zere/identity/  includes nothing of src/zere/ outside identity/ (keys, tokens, envelopes)
  src/zere/wire/      includes nothing of src/zere/ outside wire/ and identity/
  src/zere/node/      headers include only node/, wire/ and identity/ of src/zere/ (the shared state names the
                      components it holds without including them)
  any header          never includes zere/node/node.hpp (the node sits above every component; only
                      .cpp files may reach it)
  zere/assembly/      is included by nothing outside it: the assembly builds and wires the node, and
                      nothing builds on it

Prints each offending line and exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
ZERE = ROOT / "src" / "zere"
INCLUDE = re.compile(r'^\s*#\s*include\s+"(zere/[^"]+)"', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def main():
    faults = []
    for path in sorted(ZERE.rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        rel = path.relative_to(ZERE)
        folder = rel.parts[0] if len(rel.parts) > 1 else ""
        for inc in includes(path):
            parts = inc.split("/")
            target = parts[1] if len(parts) > 2 else ""
            if folder == "identity" and target != "identity":
                faults.append(f"{path.relative_to(ROOT)}: identity includes {inc}")
            if folder == "wire" and target not in ("wire", "identity"):
                faults.append(f"{path.relative_to(ROOT)}: the wire layer includes {inc}")
            if path.suffix == ".hpp":
                if folder == "node" and target not in ("node", "wire", "identity"):
                    faults.append(f"{path.relative_to(ROOT)}: node state includes a component: {inc}")
                if inc == "zere/node/node.hpp":
                    faults.append(f"{path.relative_to(ROOT)}: a header includes {inc}")
    for path in sorted((ROOT / "src").rglob("*")) + sorted((ROOT / "bindings").rglob("*")):
        if path.suffix not in (".hpp", ".cpp") or (ZERE / "assembly") in path.parents:
            continue
        for inc in includes(path):
            if inc.startswith("zere/assembly/"):
                faults.append(f"{path.relative_to(ROOT)}: includes the node's assembly: {inc}")
    for f in faults:
        print(f)
    if not faults:
        print("layering: ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
