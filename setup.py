"""The compiled module, built from the same library sources as the C targets."""
import glob
import os

from setuptools import Extension, find_packages, setup

here = os.path.dirname(os.path.abspath(__file__))


def sources(pattern):
    # Relative paths: setuptools refuses absolute ones in a source distribution.
    return sorted(os.path.relpath(p, here) for p in glob.glob(os.path.join(here, pattern)))


library = ["lib/varkel.cpp", "lib/varkel_testing.cpp"] + sources("lib/engine/*.cpp")
# The point-file format, as the driver links it: read_points, write_groups.
point_file = sources("lib/point_file/*.cpp")
module = Extension(
    "varkel._varkel",
    sources=sources("python/src/*.cpp") + library + point_file,
    include_dirs=["lib", "lib/point_file"],
    language="c++",
    extra_compile_args=[
        "-std=c++20",
        "-O3",
        "-pthread",
        "-fvisibility=hidden",
        # Check reports print __FILE__: no machine path in the module.
        f"-fmacro-prefix-map={here}/=",
    ],
    extra_link_args=["-pthread"],
)

# Every module under python/varkel/ belongs to the package, whoever adds it.
setup(ext_modules=[module], packages=find_packages("python"), package_dir={"": "python"})
