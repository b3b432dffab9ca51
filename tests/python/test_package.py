"""The package as users install it: the sdist built from the source tree, the wheel built from
the sdist, installed into a virtual environment and imported there; and the sdist installed with
plain `pip install`, which builds it in pip's isolated environment with no index to reach. Each
reports the project's one version number, as both tools do."""
import os
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

import pytest

from documents import pdf_with_a_link

SOURCE = Path(os.environ["VELLORAN_SOURCE_DIR"])
VERSION = os.environ["VELLORAN_VERSION"]
BUILD_TIMEOUT = 1200
# The PDF goes through the reader the package carries.
PROBE = ("import importlib.metadata, sys, velloran;"
         "print(velloran.__version__, importlib.metadata.version('velloran'), velloran.__file__);"
         "print(velloran.harvest(b'see http://a.example/x'));"
         "print(velloran.harvest_file(sys.argv[1], decode=True))")


def build_environment():
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)  # only what was installed
    environment.pop("VELLORAN_PDF_READER", None)
    environment.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    # Hits across the runs' temporary folders, pip's among them.
    environment["CCACHE_BASEDIR"] = tempfile.gettempdir()
    return environment


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(sdist, wheel), the wheel built from the sdist."""
    folder = tmp_path_factory.mktemp("dist")
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(folder),
                    str(SOURCE)], check=True, cwd=folder, env=build_environment(),
                   timeout=BUILD_TIMEOUT, stdout=subprocess.DEVNULL)
    sdist, = folder.glob("velloran-*.tar.gz")
    wheel, = folder.glob("velloran-*.whl")
    return sdist, wheel


def install(tmp_path, package, system_site_packages):
    environment = tmp_path / "venv"
    venv.create(environment, with_pip=True, system_site_packages=system_site_packages)
    python = str(environment / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", str(package)],
                   check=True, env=build_environment(), timeout=BUILD_TIMEOUT)
    return python


def check_installed(python, environment_folder):
    pdf = environment_folder / "paper.pdf"
    pdf.write_bytes(pdf_with_a_link())
    probe = subprocess.run([python, "-c", PROBE, str(pdf)], capture_output=True, check=True,
                           env=build_environment(), cwd=environment_folder)
    version, metadata, location = probe.stdout.splitlines()[0].decode().split()
    assert (version, metadata) == (VERSION, VERSION)
    assert location.startswith(str(environment_folder))
    assert probe.stdout.splitlines()[1] == b"[b'http://a.example/x']"
    assert probe.stdout.splitlines()[2] == (b"[b'http://pdf.example/page?a=1', "
                                            b"b'http://link.example/target']")


def test_the_wheel_from_the_sdist_installs_and_imports(built, tmp_path):
    sdist, wheel = built
    assert sdist.name == f"velloran-{VERSION}.tar.gz"
    check_installed(install(tmp_path, wheel, system_site_packages=True), tmp_path)


def test_pip_builds_the_sdist_with_no_index(built, tmp_path):
    check_installed(install(tmp_path, built[0], system_site_packages=False), tmp_path)


@pytest.mark.parametrize("tool", ["VELLORAN_HARVEST", "VELLORAN_REGEX"])
def test_the_tools_print_the_same_version(tool):
    name = Path(os.environ[tool]).name
    run = subprocess.run([os.environ[tool], "--version"], capture_output=True, timeout=30)
    assert (run.returncode, run.stdout) == (0, f"{name} {VERSION}\n".encode())
