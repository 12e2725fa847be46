#!/usr/bin/env python3
"""The layering checker's own test: the tree passes, and a copy with a planted fault of each kind fails
with a line that names the fault."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "layering" / "check_layers.py"


def run(root):
    p = subprocess.run([sys.executable, str(CHECKER), "--root", str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout


def plant(root, rel, line):
    path = root / rel
    path.write_text(line + "\n" + path.read_text(encoding="utf-8"), encoding="utf-8")


def fresh_copy(tmp):
    copy = pathlib.Path(tmp) / "tree"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(ROOT / "src", copy / "src")
    shutil.copytree(ROOT / "bindings" / "python" / "src", copy / "bindings" / "python" / "src")
    shutil.copy(ROOT / "CMakeLists.txt", copy / "CMakeLists.txt")
    (copy / "tests" / "layering").mkdir(parents=True)
    shutil.copy(ROOT / "tests" / "layering" / "thin_faces_allow.txt", copy / "tests" / "layering")
    return copy


# A face function of 47 lines that calls six library functions: the assembly sign must catch it.
ASSEMBLY = "\n".join(
    ["int assemble_face(int x) {"]
    + [f"    x += lib::step_{i}(x);" for i in range(6)]
    + ["    x += 1;"] * 38
    + ["    return x;", "}"])
# The same body calling a method that merely begins with "def": no registration table, still a flow.
ASSEMBLY_DEFAULT = ASSEMBLY.replace("    x += 1;", "    s.default_reliable();", 1)
# The same body in a registration table's lambda.
ASSEMBLY_LAMBDA = "\n".join(
    ["void register_planted(Registrar& r) {", "    r.def(\"f\", [](int x) {"]
    + [f"        x += lib::step_{i}(x);" for i in range(6)]
    + ["        x += 1;"] * 38
    + ["        return x;", "    });", "}"])


def main():
    failures = []
    code, out = run(ROOT)
    if code != 0:
        failures.append(f"the tree itself fails:\n{out}")
    # (what is planted, in which file, the text the checker must print)
    cases = [
        ("src/zere/wire/protocol.hpp", '#include "zere/rpc/client/typed.hpp"', "which sits above it"),
        ("src/zere/node/config.hpp", '#include "zere/channel/publish.hpp"', "which sits above it"),
        ("src/zere/folds/fold.hpp", '#include "zere/org/audience.hpp"', "which sits above it"),
        ("src/zere/org/audience.hpp", '#include "zere/rpc/serve_loop/access.hpp"', "which sits above it"),
        ("src/base/bytes.hpp", '#include "bus/config.hpp"', "declared after it in CMakeLists.txt"),
        ("src/zere/channel/publish.hpp", '#include "zere/node/node.hpp"', "a header includes"),
        ("src/redex/manager.hpp", '#include "zere/assembly/wiring.hpp"', "includes the node's assembly"),
        ("bindings/python/src/mesh/zere.cpp", '#include "payments/payments.hpp"', "which sits above it"),
        ("bindings/python/src/tools/local_tools.hpp", '#include "payments/signers.hpp"', "which sits above it"),
        ("bindings/python/src/gateway/mcp_helpers.cpp", "auto r = co_await flow();", "runs a flow of its own"),
        # A face function that assembles: long, and calling many library functions.
        ("bindings/python/src/cortex/qeldb.cpp", ASSEMBLY, "(assemble_face: 47 lines calling 6 library"),
        ("bindings/python/src/cortex/qeldb.cpp", ASSEMBLY_DEFAULT, "(assemble_face: 47 lines calling 6 library"),
    ]
    with tempfile.TemporaryDirectory(prefix="qel-layers-") as tmp:
        for rel, line, expected in cases:
            copy = fresh_copy(tmp)
            if not (copy / rel).exists():
                failures.append(f"fixture file {rel} is gone: pick another")
                continue
            plant(copy, rel, line)
            code, out = run(copy)
            if code != 1 or expected not in out or rel not in out:
                failures.append(f"planting {line!r} in {rel}: exit {code}, output:\n{out}")
        # The assembly sign: in a registration table's lambda too; a listed function is excused, an
        # entry without a reason is refused.
        copy = fresh_copy(tmp)
        plant(copy, "bindings/python/src/cortex/qeldb.cpp", ASSEMBLY_LAMBDA)
        code, out = run(copy)
        if code != 1 or "(lambda: 47 lines calling 6 library functions)" not in out:
            failures.append(f"an assembling lambda: exit {code}, output:\n{out}")
        # (a one-line function just above the listed one must not be taken for its name)
        copy = fresh_copy(tmp)
        plant(copy, "bindings/python/src/cortex/qeldb.cpp",
              "int one_line(int y) { return lib::other(y); }\ntemplate <class T>\n" + ASSEMBLY)
        allow = copy / "tests" / "layering" / "thin_faces_allow.txt"
        allow.write_text(allow.read_text(encoding="utf-8")
                         + "bindings/python/src/cortex/qeldb.cpp assemble_face  # planted\n", encoding="utf-8")
        code, out = run(copy)
        if code != 0:
            failures.append(f"a listed assembly: exit {code}, output:\n{out}")
        allow.write_text(allow.read_text(encoding="utf-8") + "bindings/python/src/cortex/qeldb.cpp other\n",
                         encoding="utf-8")
        code, out = run(copy)
        if code != 1 or "expected `<path> <function>  # reason`" not in out:
            failures.append(f"an entry without a reason: exit {code}, output:\n{out}")
        # Two sub-folders of one library that include each other.
        copy = fresh_copy(tmp)
        plant(copy, "src/payments/flow/wire.hpp", '#include "payments/engine/engine.hpp"')
        plant(copy, "src/payments/engine/engine.hpp", '#include "payments/flow/wire.hpp"')
        code, out = run(copy)
        if code != 1 or "payments/engine and payments/flow include each other" not in out:
            failures.append(f"a mutual pair of library folders: exit {code}, output:\n{out}")
        # A folder of the Python module that its table does not place.
        copy = fresh_copy(tmp)
        (copy / "bindings" / "python" / "src" / "newface").mkdir()
        (copy / "bindings" / "python" / "src" / "newface" / "x.cpp").write_text("int x;\n")
        code, out = run(copy)
        if code != 1 or "newface/: not in bindings/python/src/TIERS" not in out:
            failures.append(f"an unplaced bindings folder: exit {code}, output:\n{out}")
        # A folder the table does not place.
        copy = fresh_copy(tmp)
        (copy / "src" / "zere" / "newthing").mkdir()
        (copy / "src" / "zere" / "newthing" / "x.hpp").write_text("#pragma once\n")
        code, out = run(copy)
        if code != 1 or "newthing/: not in src/zere/TIERS" not in out:
            failures.append(f"an unplaced folder: exit {code}, output:\n{out}")
    for f in failures:
        print(f)
    print(f"{len(cases) + 7 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
