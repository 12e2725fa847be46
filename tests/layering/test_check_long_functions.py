#!/usr/bin/env python3
"""The long-function checker's own test: the tree passes; planted functions and lambdas over the limit
fail it (a free function, one whose signature spans lines, a member defined in its class, a lambda in a
registration table, a constructor with an initializer list, a long body whose calls merely begin with
"def"), and the cases that are no fault pass: the
limit itself, a registration table, braces inside literals and comments, a long statement block inside a
short enough function, an allowed function. An allow-list line without a reason is a fault."""
import pathlib
import shutil
import sys
import tempfile

from checker_support import finish, run_checker, tree_failures

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "layering" / "check_long_functions.py"
ALLOW = "tests/layering/long_functions_allow.txt"


def body(n, indent="    "):
    return [f"{indent}x += {i};" for i in range(n)]


def function(name, lines, head=None):
    """A function of exactly `lines` lines (signature and closing brace included)."""
    head = head or [f"int {name}(int x) {{"]
    return head + body(lines - len(head) - 2) + ["    return x;", "}"]


# (case, file text, line the fault names or None when the file passes)
CASES = [
    ("a free function over the limit", function("too_long", 151), "src/planted.cpp:1: too_long runs 151 lines"),
    ("a function at the limit", function("at_limit", 150), None),
    ("a signature over three lines",
     function("spread", 151, ["template <class T>", "rt::Task<Result<T, Error>> Owner::spread(int x,",
                              "                                                  int y) const {"]),
     "src/planted.cpp:1: Owner::spread runs 151 lines"),
    ("a member defined in its class",
     ["namespace n {", "class C {", "public:", "    int member(int x) {"] + body(150, "        ")
     + ["        return x;", "    }", "};", "}  // namespace n"],
     "src/planted.cpp:4: member runs 153 lines"),
    ("a constructor with an initializer list",
     ["Widget::Widget(int a)", "    : a_(a), b_{a} {"] + body(150) + ["}"],
     "src/planted.cpp:1: Widget::Widget runs 153 lines"),
    ("a lambda in a registration table",
     ["void register_planted(Registrar& r) {", "    r.def(\"f\", [](int x) {"] + body(152, "        ")
     + ["        return x;", "    });", "}"],
     "src/planted.cpp:2: lambda runs 155 lines"),
    ("a registration table itself",
     ["void register_planted(Registrar& r) {"]
     + [f"    r.def(\"f{i}\", [](int x) {{ return x + {i}; }});" for i in range(200)] + ["}"],
     None),
    ("a long function calling a method that begins with def",
     ["int not_a_table(Stream& s) {", "    s.default_reliable();", "    s.define(1);"] + body(148)
     + ["    return 0;", "}"],
     "src/planted.cpp:1: not_a_table runs 153 lines"),
    ("braces in literals and comments",
     ["int quoted(int x) {", '    const char* s = "{{{{";', "    // }}}} {", "    /* } */",
      '    const char* raw = R"x( } )x";', "    char c = '}';"] + body(140) + ["    return x;", "}"],
     None),
    ("a long loop in a function at the limit",
     ["int looped(int x) {", "    for (int i = 0; i < 3; ++i) {"] + body(145, "        ") + ["    }", "    return x;", "}"],
     None),
    ("an allowed function", function("excused", 200), None),
]


def tree(tmp, text, allow="src/planted.cpp excused  # planted: an allowed one\n"):
    copy = pathlib.Path(tmp) / "tree"
    shutil.rmtree(copy, ignore_errors=True)
    (copy / "src").mkdir(parents=True)
    (copy / "tests" / "layering").mkdir(parents=True)
    (copy / "src" / "planted.cpp").write_text("\n".join(text) + "\n")
    (copy / ALLOW).write_text(allow)
    return copy


def main():
    failures = tree_failures(CHECKER, ROOT)
    with tempfile.TemporaryDirectory(prefix="qel-longfn-") as tmp:
        for case, text, fault in CASES:
            code, out = run_checker(CHECKER, tree(tmp, text))
            if fault is None and code != 0:
                failures.append(f"{case}: expected to pass, exit {code}, output:\n{out}")
            elif fault is not None and (code != 1 or fault not in out):
                failures.append(f"{case}: expected `{fault}`, exit {code}, output:\n{out}")
        code, out = run_checker(CHECKER, tree(tmp, function("short", 10), allow="src/planted.cpp excused\n"))
        if code != 1 or f"{ALLOW}:1: expected" not in out:
            failures.append(f"an allow-list line without a reason: exit {code}, output:\n{out}")
    return finish(failures, "long function checker")


if __name__ == "__main__":
    sys.exit(main())
