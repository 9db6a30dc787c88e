"""Builds the extension module memmappedfileio._native with the project's
own CMake build (the library and the module, for this interpreter), so that
pip needs nothing but the checkout, CMake, a C++20 compiler, the Python
headers and pybind11. The version comes from pyproject.toml."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(
            ["cmake", "-S", PROJECT, "-B", build,
             "-DCMAKE_BUILD_TYPE=Release",
             "-DMMF_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
             "-DMMF_BUILD_TESTS=OFF", "-DMMF_BUILD_TOOLS=OFF", "-DMMF_BUILD_BENCH=OFF",
             "-DMMF_BUILD_SHARED=OFF", "-DMMF_INSTALL=OFF"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", build, "--target", "mmf_python", "-j", jobs],
                       check=True)
        built = os.path.join(build, "python", "memmappedfileio",
                             os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("memmappedfileio._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
