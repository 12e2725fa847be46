"""What the checkers and their own tests share: the allow-lists of `<path> <function>  # reason` lines,
the report of faults, what a registration table is, running a checker on a tree, the first case of each test (the repository's own tree
passes) and its end."""
import re
import subprocess
import sys

# A call of the binding library's registration methods: `.def(` and `.def_*(` (def_static, def_property,
# def_readonly, ...). Nothing else that merely begins with "def" (`.default_reliable()`, `.define(`).
REGISTRATION_CALL = re.compile(r"\.def(?:_[A-Za-z]\w*)?\s*\(")


def is_registration_table(body):
    """Whether a function body (text, comments and literals already blanked) registers with the binding
    library: a table of `.def(` calls is a list, not a flow, and is measured by its lambdas alone."""
    return bool(REGISTRATION_CALL.search(body))


def run_checker(checker, root):
    """Runs `checker` with `--root root`; returns (exit status, standard output)."""
    p = subprocess.run([sys.executable, str(checker), "--root", str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout


def tree_failures(checker, root):
    """The failure of the repository's own tree, as a one-item list (empty when it passes)."""
    code, out = run_checker(checker, root)
    return [] if code == 0 else [f"the tree itself fails:\n{out}"]


def read_allow_list(root, rel):
    """({(path, function)}, faults) from the allow-list `rel` under `root`: `<path> <function>  # reason`
    lines; a missing file allows nothing, a line without its two fields or its reason is a fault."""
    allow, faults = set(), []
    path = root / rel
    if not path.is_file():
        return allow, faults
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        entry, _, reason = line.partition("#")
        if not entry.strip():
            continue
        fields = entry.split()
        if len(fields) != 2 or not reason.strip():
            faults.append(f"{rel}:{n}: expected `<path> <function>  # reason`")
            continue
        allow.add((fields[0], fields[1]))
    return allow, faults


def report(found, what):
    """Prints a checker's faults and its verdict (`what: ok`); the exit status."""
    for f in found:
        print(f)
    if found:
        print(f"{what}: {len(found)} fault(s)")
        return 1
    print(f"{what}: ok")
    return 0


def finish(failures, what):
    """Prints a checker test's failures and its verdict; the exit status."""
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"{what}: ok")
    return 0
