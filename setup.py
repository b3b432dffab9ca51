"""Builds the velloran package's extension with the project's CMake, and reads the project's one
version number from CMakeLists.txt.

build_ext configures the tree with the window and the tests off, builds the velloran_python target
(the engine, the harvest library, velloran._velloran and the PDF reader) for the interpreter that
runs this script, and copies the module, the reader and the generated _version.py into the package
being built.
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


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Velloran VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELLORAN_BUILD_GUI=OFF", "-DVELLORAN_BUILD_TESTS=OFF",
                     f"-DVELLORAN_PYTHON={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "velloran_python",
                        "--parallel", jobs], check=True)
        built = build / "python" / "velloran"
        module = Path(self.get_ext_fullpath(extension.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built / module.name, module)
        shutil.copyfile(built / "_version.py", module.parent / "_version.py")
        shutil.copy(built / "velloran-pdf-reader", module.parent / "velloran-pdf-reader")


setup(
    version=project_version(),
    ext_modules=[Extension("velloran._velloran", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
