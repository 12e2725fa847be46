#!/usr/bin/env python3
"""The status-code checker's own test: the tree passes; each planted fault in a copy of the header and
the exports' sources fails it with its message: a define moved without its table row, an own code given a value another family uses (the
mesh's peer failure back on the blob fault's -117), an export that returns another family's code (the
blob fetch's dead holder as the mesh's code, directly or through a helper), a code missing from the
table or listed with another value, an export without its family, and a family that has no code."""
import pathlib
import re
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "layering"))

from checker_support import finish, run_checker, tree_failures  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "c" / "check_status_codes.py"
HEADER = "include/qel.h"
FETCH = "src/ffi/transport/fetch.cpp"


def replace_once(old, new):
    def plant(text):
        assert text.count(old) >= 1, f"the planted text is gone: {old!r}"
        return text.replace(old, new, 1)
    return plant


def table_row(name, value):
    """Sets the value the table lists for `name`."""
    def plant(text):
        out, n = re.subn(r"(\*\s+" + name + r"\s+)-?\d+", lambda m: m.group(1) + str(value), text, count=1)
        assert n == 1, f"no table row for {name}"
        return out
    return plant


def through_helper(text):
    """The dead holder's code handed out by a helper of the file, as a blob code."""
    text = replace_once("namespace {\n", "namespace {\n\nint32_t dead_holder() { return QEL_BLOB_NOT_FOUND; }\n")(text)
    return replace_once("return QEL_TRANSFER_PEER_FAILED;", "return dead_holder();")(text)


# (case, file planted in, how, text the fault report holds)
CASES = [
    ("a define moved without its table row", HEADER,
     replace_once("#define QEL_ERR_ZERE_PEER_FAILED (-141)", "#define QEL_ERR_ZERE_PEER_FAILED (-117)"),
     "QEL_ERR_ZERE_PEER_FAILED is -117 but the table lists -141"),
    ("an own code on another family's value", HEADER,
     lambda t: table_row("QEL_ERR_ZERE_PEER_FAILED", -117)(
         replace_once("#define QEL_ERR_ZERE_PEER_FAILED (-141)", "#define QEL_ERR_ZERE_PEER_FAILED (-117)")(t)),
     "QEL_ERR_ZERE_PEER_FAILED (-117) is a value of this library's own choosing, but QEL_BLOB_FAULT"),
    ("an export returning another family's code", FETCH,
     replace_once("return QEL_TRANSFER_PEER_FAILED;", "return QEL_ERR_ZERE_PEER_FAILED;"),
     "qel_fetch_blob returns codes of the family transfer but also uses QEL_ERR_ZERE_PEER_FAILED (mesh)"),
    ("another family's code reached through a helper", FETCH, through_helper,
     "qel_fetch_blob_discovered returns codes of the family transfer but also uses QEL_BLOB_NOT_FOUND (blob)"),
    ("a code missing from the table", HEADER,
     replace_once("#define QEL_TRANSFER_FS (-213)\n", "#define QEL_TRANSFER_FS (-213)\n#define QEL_TRANSFER_PLANTED (-215)\n"),
     "QEL_TRANSFER_PLANTED (-215) is not in the status code table"),
    ("a table row with another value", HEADER,
     table_row("QEL_BLOB_FAULT", -118),
     "QEL_BLOB_FAULT is -117 but the table lists -118"),
    ("an export without its family", HEADER,
     replace_once("/* codes: transfer */\nQEL_EXPORT int32_t qel_fetch_blob(", "QEL_EXPORT int32_t qel_fetch_blob("),
     "qel_fetch_blob names no family"),
    ("a family that has no code", HEADER,
     replace_once("/* codes: transfer */\nQEL_EXPORT int32_t qel_fetch_blob(",
                  "/* codes: transfers */\nQEL_EXPORT int32_t qel_fetch_blob("),
     "qel_fetch_blob names the family transfers, which has no code"),
]


def planted_tree(base, rel, plant):
    root = pathlib.Path(base)
    (root / "include").mkdir()
    shutil.copy(ROOT / HEADER, root / HEADER)
    shutil.copytree(ROOT / "src" / "ffi", root / "src" / "ffi")
    path = root / rel
    path.write_text(plant(path.read_text(encoding="utf-8")), encoding="utf-8")
    return root


def main():
    failures = tree_failures(CHECKER, ROOT)
    for case, rel, plant, expected in CASES:
        with tempfile.TemporaryDirectory() as base:
            code, out = run_checker(CHECKER, planted_tree(base, rel, plant))
        if code == 0 or expected not in out:
            failures.append(f"{case}: expected a fault holding {expected!r}, got (status {code}):\n{out}")
    return finish(failures, "status code checker")


if __name__ == "__main__":
    sys.exit(main())
