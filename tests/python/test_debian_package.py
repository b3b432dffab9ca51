"""The Debian package as scripts/package makes it (which fails when lintian reports an error): its
name, its dependencies as dpkg-shlibdeps found them, and the tree that dpkg-deb extracts, from
which the tools run and velloran imports."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from documents import pdf_with_a_link

SOURCE = Path(os.environ["VELLORAN_SOURCE_DIR"])
VERSION = os.environ["VELLORAN_VERSION"]
BUILD = Path(os.environ["VELLORAN_PACKAGE_BUILD"])
TEXT = b"see http://a.example/x and www.b.example\n"


@pytest.fixture(scope="module")
def package():
    environment = dict(os.environ)
    environment.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    made = subprocess.run([str(SOURCE / "scripts" / "package"), str(BUILD)], env=environment,
                          stdout=subprocess.PIPE, check=True, timeout=3000)
    return Path(made.stdout.decode().splitlines()[-1])


@pytest.fixture(scope="module")
def tree(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("extracted")
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    return root


def field(package, name):
    return subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True,
                          check=True).stdout.decode().strip()


def test_name_and_dependencies(package):
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  check=True).stdout.decode().strip()
    assert package.name == f"velloran_{VERSION}_{architecture}.deb"
    assert field(package, "Version") == VERSION
    depends = field(package, "Depends")
    minor = sys.version_info[1]
    for wanted in ("libqt6widgets6", "libarchive13", "libstdc++6", "libc6",
                   f"python3 (>= 3.{minor})", f"python3 (<< 3.{minor + 1})"):
        assert wanted in depends


CONTENTS = [
    "usr/bin/velloran",
    "usr/bin/velloran-harvest",
    "usr/bin/velloran-regex",
    "usr/libexec/velloran/velloran-pdf-reader",
    "usr/share/man/man1/velloran-harvest.1.gz",
    "usr/share/man/man1/velloran-regex.1.gz",
    "usr/share/man/man1/velloran.1.gz",
    "usr/share/applications/velloran.desktop",
    "usr/share/icons/hicolor/256x256/apps/velloran.png",
    "usr/share/doc/velloran/copyright",
    "usr/share/doc/velloran/changelog.gz",
    "usr/share/bash-completion/completions/velloran-harvest",
    "usr/share/bash-completion/completions/velloran-regex",
    "usr/share/zsh/vendor-completions/_velloran-harvest",
    "usr/share/zsh/vendor-completions/_velloran-regex",
    "usr/share/fish/vendor_completions.d/velloran-harvest.fish",
    "usr/share/fish/vendor_completions.d/velloran-regex.fish",
    "usr/lib/python3/dist-packages/velloran/__init__.py",
    "usr/lib/python3/dist-packages/velloran/__init__.pyi",
    "usr/lib/python3/dist-packages/velloran/distributed.py",
]


@pytest.mark.parametrize("path", CONTENTS)
def test_the_package_holds(tree, path):
    assert (tree / path).is_file()


def test_the_tools_and_the_module_run_from_the_extracted_tree(tree):
    bin_folder = tree / "usr" / "bin"
    harvest = subprocess.run([str(bin_folder / "velloran-harvest")], input=TEXT,
                             capture_output=True, timeout=30)
    assert harvest.stdout == b"http://a.example/x\nwww.b.example\n"
    # The PDF reader is found in the tree's libexec folder, beside the tools' bin folder.
    pdf = tree / "paper.pdf"
    pdf.write_bytes(pdf_with_a_link())
    decoded = subprocess.run([str(bin_folder / "velloran-harvest"), "--decode", str(pdf)],
                             capture_output=True, timeout=30)
    assert decoded.stdout == b"http://pdf.example/page?a=1\nhttp://link.example/target\n"
    regex = subprocess.run([str(bin_folder / "velloran-regex"), "--count", r"\w+\.example"],
                           input=TEXT, capture_output=True, timeout=30)
    assert regex.stdout == b"2\n"
    for tool in ("velloran-harvest", "velloran-regex"):
        version = subprocess.run([str(bin_folder / tool), "--version"], capture_output=True)
        assert version.stdout == f"{tool} {VERSION}\n".encode()
    site = tree / "usr" / "lib" / "python3" / "dist-packages"
    probe = subprocess.run(
        ["/usr/bin/python3", "-c", "import velloran, sys; print(velloran.__version__, "
         "velloran.__file__); print(velloran.harvest(sys.stdin.buffer.read()))"],
        input=TEXT, capture_output=True, env={"PYTHONPATH": str(site), "PATH": os.environ["PATH"]},
        timeout=30)
    version, location = probe.stdout.splitlines()[0].decode().split()
    assert version == VERSION and location.startswith(str(site)), probe.stderr
    assert probe.stdout.splitlines()[1] == b"[b'http://a.example/x', b'www.b.example']"
    window = subprocess.run(["ldd", str(bin_folder / "velloran")], capture_output=True)
    assert window.returncode == 0 and b"not found" not in window.stdout


def test_the_bash_completion_completes(tree):
    script = tree / "usr/share/bash-completion/completions/velloran-harvest"
    completed = subprocess.run(
        ["bash", "-c", f"source {script}; COMP_WORDS=(velloran-harvest --with); COMP_CWORD=1; "
         "_velloran_harvest; echo ${COMPREPLY[@]}"], capture_output=True, check=True)
    assert completed.stdout == b"--with-filename\n"
