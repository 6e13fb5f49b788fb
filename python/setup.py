# SPDX-License-Identifier: BSD-2-Clause
"""pip install --no-build-isolation ./python

Builds the extension through the project's own CMake files (the same flags
and sources as the CMake build), against the interpreter that runs this
script; needs cmake, a C++20 compiler, pybind11 and NumPy (Debian: cmake,
g++, pybind11-dev, python3-dev, python3-numpy), nothing from the network.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The version is written once, in project() of the top-level CMakeLists.txt.
_project = (ROOT / "CMakeLists.txt").read_text() if (ROOT / "CMakeLists.txt").is_file() else ""
_match = re.search(r"^project\(mjframe VERSION ([0-9.]+)", _project, re.M)
VERSION = _match.group(1) if _match else "0"


class cmake_build_ext(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "src").is_dir() or not (ROOT / "media" / "input" / "input.cpp").is_file():
            sys.exit(f"mjframe: the library's sources are not beside {HERE}; "
                     "install from a checkout of the whole project (pip builds in place)")
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DMJFRAME_BUILD_PYTHON=ON", "-DMJFRAME_BUILD_TESTS=OFF",
            "-DMJFRAME_BUILD_TOOLS=OFF", "-DMJFRAME_BUILD_BENCH=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "mjframe_python",
                        "-j", str(os.cpu_count() or 1)], check=True)
        built = sorted((build / "python" / "mjframe").glob("_mjframe*.so"))
        if not built:
            sys.exit("mjframe: CMake did not build the extension; see its messages above "
                     "(a missing python3-dev, python3-numpy or pybind11-dev?)")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="mjframe",
    version=VERSION,
    description="Motion-JPEG frame decoding to planar I420 NumPy arrays",
    packages=["mjframe"],
    package_data={"mjframe": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("mjframe._mjframe", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    license="BSD-2-Clause",
    classifiers=["License :: OSI Approved :: BSD License"],
    install_requires=["numpy"],
    python_requires=">=3.8",
    zip_safe=False,
)
