"""The portable wheel, installed into a fresh virtual environment.

Runs only when VELKO_WHEEL names a built wheel (`make test-wheel` builds one and sets it).
The installed package runs in its own process with nothing from the build tree on its
path; the module of the build tree, when this process can import it, is the reference.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEEL = os.environ.get("VELKO_WHEEL")

pytestmark = [
    pytest.mark.wheel,
    pytest.mark.skipif(not WHEEL, reason="VELKO_WHEEL is not set (make test-wheel sets it)"),
]

# What the installed package is asked, run by the fresh environment's interpreter; it
# answers in one JSON object.
PROBE = r"""
import json, sys, velko
sample = sys.argv[1]
out = {"module": velko._velko.__file__, "text": velko.extract_text(sample)}
out["same_from_bytes"] = out["text"] == velko.extract_text(open(sample, "rb").read())
out["version"] = velko.__version__
out["document_text"] = velko.Document(sample).text
try:
    velko.extract_text(b"no pdf")
except velko.VelkoError as e:
    out["bytes_error"] = str(e)
try:
    velko.extract_text(sample + ".missing")
except FileNotFoundError as e:
    out["missing"] = str(e)
with open("/proc/self/maps") as maps:
    out["mapped"] = sorted({l.split()[-1] for l in maps if ".so" in l.split()[-1]})
print(json.dumps(out))
"""


def clean_env():
    """The environment without anything that would let the build tree's module in."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh venv with only the wheel installed; returns (venv dir, its python)."""
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=clean_env())
    python = venv / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", WHEEL],
        check=True,
        env=clean_env(),
    )
    return venv, python


def test_wheel_is_tagged_manylinux_and_carries_its_libraries():
    name = pathlib.Path(WHEEL).name
    assert re.fullmatch(r"velko-[^-]+-cp\d+-cp\d+-manylinux_\d+_\d+_x86_64(\..*)?\.whl", name), name
    with zipfile.ZipFile(WHEEL) as z:
        names = z.namelist()
        metadata = z.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    bundled = [n for n in names if n.startswith("velko.libs/")]
    # The PDF library, ICU and libdeflate are not part of any manylinux baseline: they
    # travel along.
    for lib in ("libqpdf", "libicuuc", "libicudata", "libdeflate"):
        assert any(pathlib.Path(n).name.startswith(lib) for n in bundled), (lib, bundled)
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names), names
    assert "License-Expression: Apache-2.0" in metadata
    # Type information and the export's schema travel with the package.
    for shipped in ("velko/py.typed", "velko/__init__.pyi", "velko/document.schema.json"):
        assert shipped in names, names


def test_extension_exports_only_its_init(installed):
    venv, _ = installed
    (ext,) = venv.glob("lib/python*/site-packages/velko/_velko*.so")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(ext)], check=True, capture_output=True, text=True
    ).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == {"PyInit__velko"}


def test_installed_wheel_extracts_the_sample(installed, tmp_path):
    venv, python = installed
    sample = ROOT / "samples" / "sample-arabic.pdf"
    run = subprocess.run(
        [str(python), "-c", PROBE, str(sample)],
        cwd=tmp_path,  # nowhere near the source tree
        env=clean_env(),
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)

    site = next(venv.glob("lib/python*/site-packages"))
    assert pathlib.Path(got["module"]).is_relative_to(site)
    # The bundled copies are the ones loaded, not the system's.
    for lib in ("libqpdf", "libicuuc", "libdeflate"):
        hits = [p for p in got["mapped"] if pathlib.Path(p).name.startswith(lib)]
        assert hits, (lib, got["mapped"])
        assert all(pathlib.Path(p).is_relative_to(site / "velko.libs") for p in hits), hits
    assert got["bytes_error"].startswith("malformed PDF: ")
    assert got["missing"].startswith("could not read `")
    assert got["same_from_bytes"]
    assert got["version"] == pathlib.Path(WHEEL).name.split("-")[1]
    assert got["document_text"] == got["text"]
    text = got["text"]
    assert sum("\u0600" <= c <= "\u06ff" for c in text) > 20, text
    import velko  # the build tree's, on PYTHONPATH

    assert text == velko.extract_text(sample)


def test_installed_wheel_has_the_command(installed, tmp_path):
    venv, python = installed
    sample = ROOT / "samples" / "sample-arabic.pdf"
    import velko  # the build tree's, on PYTHONPATH

    for command in ([str(venv / "bin" / "velko")], [str(python), "-m", "velko"]):
        run = subprocess.run([*command, str(sample)], cwd=tmp_path, env=clean_env(),
                             capture_output=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == velko.extract_text(sample) + "\n"
        broken = tmp_path / "broken.pdf"
        broken.write_bytes(b"no pdf")
        bad = subprocess.run([*command, str(broken)], cwd=tmp_path, env=clean_env(),
                             capture_output=True)
        assert bad.returncode == 1 and bad.stderr.startswith(b"velko: ")
