"""What a build from this source tree needs and says: the advice when utfcpp
is missing, and the contents of the source archive."""

import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ADVICE = (
    "apt-get install libutfcpp-dev",
    "pip install . -C cmake.define.utf8cpp_DIR=",
    "pip install . -C cmake.define.CMAKE_PREFIX_PATH=",
)


def configure(build: Path, *defines: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), *defines], capture_output=True, text=True, timeout=300
    )


def test_missing_utfcpp_names_the_debian_package_and_how_to_use_another_copy(tmp_path):
    proc = configure(tmp_path, "-DCMAKE_DISABLE_FIND_PACKAGE_utf8cpp=ON")
    assert proc.returncode != 0
    assert "Could not find a package configuration file" not in proc.stderr
    for advice in ADVICE:
        assert advice in proc.stderr


@pytest.fixture
def utfcpp_copy(tmp_path) -> Path:
    """The files of the Debian package libutfcpp-dev under another root."""
    listed = subprocess.run(["dpkg", "-L", "libutfcpp-dev"], capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("libutfcpp-dev is not installed from Debian here")
    root = tmp_path / "root"
    for name in listed.stdout.split():
        if Path(name).is_file():
            (root / name.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(name, root / name.lstrip("/"))
    return root / "usr"


@pytest.mark.parametrize("variable", ["utf8cpp_DIR", "CMAKE_PREFIX_PATH"])
def test_the_advised_variables_point_the_build_at_another_copy(tmp_path, utfcpp_copy, variable):
    (config_dir,) = {p.parent for p in utfcpp_copy.rglob("utf8cppConfig.cmake")}
    value = config_dir if variable == "utf8cpp_DIR" else utfcpp_copy
    build = tmp_path / "build"
    proc = configure(build, f"-D{variable}={value}")
    assert proc.returncode == 0, proc.stderr
    found = re.search(r"^utf8cpp_DIR:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.MULTILINE)
    assert found and found[1] == str(config_dir)


def test_sdist_holds_every_tracked_file_but_the_benchmarks(tmp_path, monkeypatch):
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    tracked = set(listed.stdout.splitlines())
    from scikit_build_core.build import build_sdist

    monkeypatch.chdir(ROOT)
    with tarfile.open(tmp_path / build_sdist(str(tmp_path))) as sdist:
        # Names are "varnok_api-<version>/<path>".
        held = {m.name.split("/", 1)[1] for m in sdist.getmembers() if m.isfile()}
    assert {f for f in tracked if not f.startswith("bench/")} <= held
    assert not {f for f in held if f.startswith("bench/")}
