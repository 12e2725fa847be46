"""Every program in examples/ is listed in the README's Examples section and run by the suite as an
example_<face>_<name> test (the quickstarts run under `make run`; org_provision.py is the set-up
step org_pair.py runs), and every program the section names exists."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# Run by `make run` (scripts/run.sh), or by another example, rather than as an example test.
NOT_TESTS = {"quickstart.c", "quickstart.cpp", "quickstart.py", "org_provision.py"}


def examples_section():
    text = (ROOT / "README.md").read_text()
    start = text.index("\n## Examples\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def test_every_example_is_listed_and_run():
    programs = {p.name for p in EXAMPLES.iterdir() if p.suffix in (".c", ".cpp", ".py")}
    section = examples_section()
    listed = set(re.findall(r"`([a-z0-9_]+\.(?:c|cpp|py))`", section))
    assert sorted(programs - listed) == [], "examples missing from the README's Examples section"
    assert sorted(listed - programs) == [], "the README's Examples section names programs that do not exist"

    cmake = (EXAMPLES / "CMakeLists.txt").read_text()
    tests = dict(re.findall(r"qel_example_test\((\w+)\s(.*?)\)\n", cmake, re.S))
    run = set()
    for name, body in tests.items():
        face, _, program = name.partition("_")
        if face in ("py", "python"):  # both spellings of the Python face
            assert f"${{ex}}/{program}.py" in body, name
            run.add(f"{program}.py")
        else:
            assert face == "c" and f"$<TARGET_FILE:{program}_c>" in body, name
            run.add(f"{program}.c")
    assert sorted(programs - run - NOT_TESTS) == [], "examples that no example_<face>_<name> test runs"
