"""The README's loops over the examples, read as a user would copy them: the Python loop names every
Python example (org_provision.py is the set-up step org_pair.py runs) and the C loop every C one, and
every Python example the loop names runs in `make test`: an example_py_<name> test runs it and checks
what it prints, and the one no such test runs (the quickstart, which `make run` runs) runs here."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SET_UP_STEPS = {"org_provision"}


def readme_loop(suffix):
    """The names of the README's `for example in ...; do` loop whose body runs examples/$example<suffix>."""
    text = (ROOT / "README.md").read_text()
    loops = re.findall(r"^for example in (.*?); do\n(.*?)^done$", text, re.S | re.M)
    bodies = [names for names, body in loops if f'"examples/$example{suffix}"' in body]
    assert len(bodies) == 1, f"one README loop runs the {suffix} examples, found {len(bodies)}"
    return bodies[0].replace("\\\n", " ").split()


def example_tests():
    """Test name -> command text of every example test."""
    cmake = (EXAMPLES / "CMakeLists.txt").read_text()
    return dict(re.findall(r"qel_example_test\((\w+)\s(.*?)\)\n", cmake, re.S))


def test_the_loops_name_every_example_once():
    for suffix in (".py", ".c"):
        listed = readme_loop(suffix)
        assert len(listed) == len(set(listed)), f"a {suffix} example is named twice: {listed}"
        programs = {p.stem for p in EXAMPLES.glob(f"*{suffix}")} - SET_UP_STEPS
        assert sorted(programs - set(listed)) == [], f"{suffix} examples the README loop leaves out"
        assert sorted(set(listed) - programs) == [], f"the README loop names {suffix} examples that do not exist"


def test_every_python_example_of_the_loop_runs():
    tests = example_tests()
    # The example tests are example_c_<name> and example_py_<name>, as the README says.
    assert all(re.fullmatch(r"(c|py)_[a-z0-9_]+", name) for name in tests), sorted(tests)
    not_run = []
    for name in readme_loop(".py"):
        body = tests.get(f"py_{name}")
        if body is None:
            not_run.append(name)
        else:
            assert f"${{ex}}/{name}.py" in body, name
    # What no example test runs is run here, as the loop runs it, and must end well.
    assert not_run == ["quickstart"], not_run
    env = dict(os.environ)
    env.pop("QEL_REDIS_URL", None)  # the no-op adapter, as a user without Redis runs it
    for name in not_run:
        done = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py")], env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, f"{name}.py: {done.returncode}\n{done.stdout}\n{done.stderr}"
        assert done.stdout.strip(), f"{name}.py printed nothing"


def test_the_fleet_recipe_runs_as_written():
    """The fleet recipe, copied out of the README and run as it stands: fifty nodes through one introducer."""
    text = (ROOT / "README.md").read_text()
    section = text.split("### A fleet through one introducer", 1)[1]
    recipe = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert "FLEET = 50" in recipe
    done = subprocess.run([sys.executable, "-c", recipe], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, f"{done.returncode}\n{done.stdout}\n{done.stderr}"
    assert "50 nodes, each finds the 49 workers; b got 'hello, fellow worker'" in done.stdout, done.stdout
