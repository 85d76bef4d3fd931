"""A platform wheel without a Python extension: the package is pure Python,
but the wheel carries the glintbox program and runtime library of one
platform, so it is tagged py3-none-PLATFORM (build_wheel.py writes the
platform into setup.cfg), never "any", and installs where platform files go."""
from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class platform_distribution(Distribution):
    def has_ext_modules(self):
        return True  # the program inside


class platform_wheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        if not self.plat_name_supplied:
            raise SystemExit("glintbox wheels are built by clients/python/build_wheel.py, which "
                             "gives the platform of the program they carry")

    def get_tag(self):
        return "py3", "none", self.plat_name.replace("-", "_").replace(".", "_")


setup(distclass=platform_distribution, cmdclass={"bdist_wheel": platform_wheel})
