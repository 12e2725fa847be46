"""The build step of the Python package (pyproject.toml): qel._qel is built by the project's own CMake
build, the one `make build` runs, and copied into the wheel.

Environment:
  QEL_CMAKE_BUILD_DIR  an existing, configured CMake build folder to build the module in (it is built,
                       not reconfigured); by default a fresh Release configuration under the build base
  QEL_PY_BUILD_BASE    where setuptools keeps its own build files (default: build-python)

The module goes into the wheel stripped of its debug information and local symbols, as the C install
strips libqel.so; the debug information is kept apart in <build base>/debug/<module>.debug, which the
stripped module names (.gnu_debuglink) for gdb.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
BUILD_BASE = Path(os.environ.get("QEL_PY_BUILD_BASE") or ROOT / "build-python").resolve()
PACKAGE = ROOT / "bindings" / "python" / "qel"


def package_version() -> str:
    """qel.__version__, read from the package without importing it (the module is not built yet)."""
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if not found:
        raise RuntimeError("bindings/python/qel/__init__.py does not set __version__")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        env = dict(os.environ)
        # ccache, when present, serves objects compiled for the same sources in another folder.
        env.setdefault("CCACHE_BASEDIR", str(ROOT))
        env.setdefault("CCACHE_NOHASHDIR", "1")
        env.setdefault("CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime")

        given = os.environ.get("QEL_CMAKE_BUILD_DIR")
        if given:
            build_dir = Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise RuntimeError(f"QEL_CMAKE_BUILD_DIR={given} is not a configured CMake build folder")
        else:
            build_dir = BUILD_BASE / "cmake"
            configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                         f"-DQEL_PYTHON={sys.executable}", "-DQEL_BUILD_TESTS=OFF", "-DQEL_BUILD_BENCH=OFF"]
            if not (build_dir / "CMakeCache.txt").is_file() and shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            subprocess.run(configure, check=True, env=env)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_qel", "-j", str(os.cpu_count() or 2)],
                       check=True, env=env)

        built = build_dir / "python" / "qel" / self.get_ext_filename("_qel")
        if not built.is_file():
            raise RuntimeError(f"{built} is missing: was {build_dir} configured for {sys.executable}?")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        strip_module(target, build_dir, BUILD_BASE / "debug" / (target.name + ".debug"))


def cmake_tool(build_dir: Path, name: str, fallback: str) -> str:
    """The binutils program the CMake build was configured with (CMAKE_STRIP, CMAKE_OBJCOPY)."""
    cache = (build_dir / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    found = re.search(rf"^{name}:FILEPATH=(.+)$", cache, re.MULTILINE)
    if found and Path(found.group(1)).is_file():
        return found.group(1)
    tool = shutil.which(fallback)
    if not tool:
        raise RuntimeError(f"{fallback} not found: it strips the module (Debian: binutils)")
    return tool


def strip_module(module: Path, build_dir: Path, debug_file: Path) -> None:
    """Moves the module's debug information into debug_file and strips the module (the copy going into
    the wheel; the build folder's module keeps everything)."""
    objcopy = cmake_tool(build_dir, "CMAKE_OBJCOPY", "objcopy")
    strip = cmake_tool(build_dir, "CMAKE_STRIP", "strip")
    debug_file.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([objcopy, "--only-keep-debug", str(module), str(debug_file)], check=True)
    subprocess.run([strip, "--strip-unneeded", str(module)], check=True)
    subprocess.run([objcopy, f"--add-gnu-debuglink={debug_file}", str(module)], check=True)


BUILD_BASE.mkdir(parents=True, exist_ok=True)
setup(
    version=package_version(),
    package_dir={"": "bindings/python"},
    packages=["qel"],
    package_data={"qel": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("qel._qel")],
    cmdclass={"build_ext": CMakeBuild},
    # Kept out of build/ (the default CMake build folder) and out of the package sources.
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
