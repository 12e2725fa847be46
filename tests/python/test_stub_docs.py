"""The type stubs carry the module's own help() texts, so that editors show the same words."""

import ast
import importlib.util
import pathlib
import re

from qel import _qel

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("stub_docs", ROOT / "bindings" / "python" / "stub_docs.py")
stub_docs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stub_docs)

MESH_CLASSES = ("QelZere", "QelStream", "QelStreamStats", "AsyncQelZere", "AsyncQelStream", "AsyncToolWatchIter")


def test_stub_docstrings_are_the_module_texts():
    source = stub_docs.STUB.read_text()
    regenerated, differs = stub_docs.generate(source, _qel)
    assert differs == [], (
        "the stub's docstrings differ from help() for these names; run "
        "PYTHONPATH=build/python /usr/bin/python3 bindings/python/stub_docs.py")
    assert regenerated == source
    # Every documented member of the mesh classes is in the stub, with its text.
    stubbed = {n.name: n for n in ast.parse(source).body if isinstance(n, ast.ClassDef)}
    for cls_name in MESH_CLASSES:
        cls = getattr(_qel, cls_name)
        members = {m.name: m for m in stubbed[cls_name].body if isinstance(m, ast.FunctionDef)}
        # Private members (the _test_* aids of the suite) stay out of the stub.
        documented = {n for n, v in vars(cls).items() if not n.startswith("_") and stub_docs.runtime_doc(v, n)}
        assert documented <= members.keys(), (cls_name, documented - members.keys())
        for name in documented:
            assert ast.get_docstring(members[name]), f"{cls_name}.{name}"
        assert ast.get_docstring(stubbed[cls_name]), cls_name


def test_generated_docstrings_round_trip():
    # Texts with quotes, backslashes and several paragraphs come back unchanged from the stub.
    class Fake:
        pass

    texts = ['one line', 'ends with a "quote"', 'a \\ backslash and """ three quotes',
             'first\n\n  indented second\nthird']
    for i, text in enumerate(texts):
        setattr(Fake, f"C{i}", type(f"C{i}", (), {"__doc__": text, "f": lambda self: None}))
        getattr(Fake, f"C{i}").f.__doc__ = f"f(self, /)\n--\n\n{text}"
    source = "".join(f"class C{i}:\n    def f(self) -> None: ...\n" for i in range(len(texts)))
    out, differs = stub_docs.generate(source, Fake)
    assert len(differs) == 2 * len(texts)
    assert stub_docs.generate(out, Fake) == (out, [])
    tree = ast.parse(out)
    for i, text in enumerate(texts):
        cls = tree.body[i]
        assert ast.get_docstring(cls) == text
        assert ast.get_docstring(cls.body[1]) == text


def test_stub_texts_name_only_what_a_user_can_reach():
    source = stub_docs.STUB.read_text()
    # A static method's text is its own, not Python's generic staticmethod text.
    assert "staticmethod(function) -> method" not in source
    # No internal type names of the binding ([`PyTasksAdapter`]) nor the testing aids of the suite.
    assert re.findall(r"`Py[A-Z]\w*`", source) == []
    assert "def _test_" not in source
    # The package module the texts name imports.
    import qel.org
    assert callable(qel.org.classify_org_error)
