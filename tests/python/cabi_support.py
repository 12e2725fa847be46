"""What the ctypes tests of libqel.so share: where the library is (beside the Python extension the suite
runs, else in the checkout's first build folder), loading it with hand-written declarations, and taking
a string it hands out."""

import ctypes as C
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def find_lib():
    """The path of libqel.so, or None where none is built."""
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            cand = pathlib.Path(entry).parent / "libqel.so"
            if cand.exists():
                return cand
    for cand in sorted(ROOT.glob("build*/libqel.so")):
        return cand
    return None


def load(path, exports):
    """The library at `path` with each of `exports` (name: (result, [arguments])) declared."""
    lib = C.CDLL(str(path))
    for name, (res, args) in exports.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def take_text(lib, ptr):
    """The text of a string the library handed out, which is freed once read."""
    text = C.string_at(ptr).decode()
    lib.qel_free_string(ptr)
    return text
