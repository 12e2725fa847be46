#!/usr/bin/env python3
"""Checks that each library archive links with only the archives below it: no symbol that one's objects
need may be defined only in one above it. The archives are every folder library of src/, the mesh's
tier libraries among them, lowest first. The compiler already holds includes to the tier table (each
tier compiles with only the lower tiers on its include path); this holds the linker to it, and to the
order of the libraries, which a declaration written by hand, or a definition moved up, would otherwise get past.

usage: check_tier_links.py [--sanitized] <lowest tier's archive> ... <highest tier's archive>
--sanitized: the archives come from a sanitizer build, whose vptr check references the dynamic type's
typeinfo (_ZTI...) at member calls: instrumentation, not a dependency of the code, so those are not counted.
Prints each upward reference (tier, symbol, the tier that defines it) and exits 1 when there is one."""
import subprocess
import sys


def symbols(archive):
    """(defined, undefined) symbol names of a static library, from nm."""
    out = subprocess.run(["nm", "--format=posix", archive], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind not in ("N", "n"):
            defined.add(name)
    return defined, undefined


def main(args):
    sanitized = "--sanitized" in args
    archives = [a for a in args if a != "--sanitized"]
    if len(archives) < 2:
        print(__doc__)
        return 2
    tables = [symbols(a) for a in archives]
    faults = []
    for i, (defined, undefined) in enumerate(tables):
        below = set().union(*(d for d, _ in tables[: i + 1]))
        for name in sorted(undefined - below):
            if sanitized and name.startswith("_ZTI"):
                continue
            for j in range(i + 1, len(tables)):
                if name in tables[j][0]:
                    faults.append(f"{archives[i]}: needs {name}, defined only above it, in {archives[j]}")
                    break
    for f in faults:
        print(f)
    if not faults:
        print(f"tier links: ok ({len(archives)} tiers)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
