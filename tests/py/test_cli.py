"""The `velko` command: formats, page ranges, exit codes, passwords, `python -m velko`."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import velko
from velko import cli

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_main(capsysbinary, *args):
    """Runs the command in this process: (exit status, stdout as text, stderr as text)."""
    code = cli.main([str(a) for a in args])
    out, err = capsysbinary.readouterr()
    return code, out.decode("utf-8"), err.decode("utf-8")


def run_process(*args, stdin=None):
    """`python -m velko ARGS` in its own process, as a user runs it."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(velko.__file__).parents[1]))
    return subprocess.run([sys.executable, "-m", "velko", *map(str, args)], input=stdin,
                          capture_output=True, env=env, cwd=ROOT)


def document_text(doc, numbers):
    """The text rule of Document.text applied to some pages: pages needing OCR and empty
    pages left out, the rest separated by a blank line."""
    texts = [p.text for p in doc.pages if p.number in numbers and not p.needs_ocr and p.text]
    return "\n\n".join(texts)


@pytest.fixture(scope="module")
def sample(sample_document_path):
    return velko.Document(sample_document_path)


def test_formats_through_python_m(sample_document_path, sample, tmp_path):
    # The fixture: pages 1 and 3 have text, 2 is a scan and 4 is empty (both need OCR).
    text = run_process(sample_document_path)
    assert text.returncode == 0, text.stderr
    assert text.stdout.decode() == sample.text + "\n"
    assert text.stderr.decode() == f"velko: {sample_document_path}: left out page(s) 2, 4, which need OCR\n"
    as_json = run_process(sample_document_path, "--format", "json")
    assert as_json.returncode == 0 and json.loads(as_json.stdout) == json.loads(sample.to_json())
    as_html = run_process(sample_document_path, "-f", "html", "-o", tmp_path / "out.html")
    assert as_html.returncode == 0 and as_html.stdout == b""
    written = (tmp_path / "out.html").read_text(encoding="utf-8")
    assert written.endswith("\n") and written.rstrip("\n") == sample.to_html().rstrip("\n")
    # Written as UTF-8 whatever the locale says.
    c_locale = subprocess.run(
        [sys.executable, "-m", "velko", str(sample_document_path)], capture_output=True,
        env=dict(os.environ, LC_ALL="C", LANG="C", PYTHONIOENCODING="ascii",
                 PYTHONPATH=str(pathlib.Path(velko.__file__).parents[1])))
    assert c_locale.returncode == 0 and c_locale.stdout == text.stdout


def test_version_and_console_script_entry():
    import importlib
    import tomllib

    got = run_process("--version")
    assert got.returncode == 0 and got.stdout.decode() == f"velko {velko.__version__}\n"
    # The console script the project installs points at a callable that exists.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    module, _, func = project["project"]["scripts"]["velko"].partition(":")
    assert callable(getattr(importlib.import_module(module), func))


@pytest.mark.parametrize("spec, pages", [
    ("1", [1]),
    ("3,1", [1, 3]),
    ("1-3", [1, 2, 3]),
    ("2-", [2, 3, 4]),
    ("1,1-3,3", [1, 2, 3]),
    (" 3 , 4 ", [3, 4]),
    ("\u0661-\u0663", [1, 2, 3]),  # Arabic-Indic digits
])
def test_page_ranges(capsysbinary, sample_document_path, sample, spec, pages):
    code, out, err = run_main(capsysbinary, sample_document_path, "--pages", spec)
    assert code == 0, err
    expected = document_text(sample, pages)
    assert out == (expected + "\n" if expected else "")
    code, out, _ = run_main(capsysbinary, sample_document_path, "--pages", spec, "-f", "json")
    exported = json.loads(out)
    assert [p["number"] for p in exported["pages"]] == pages
    whole = {p["number"]: p for p in json.loads(sample.to_json())["pages"]}
    assert exported["pages"] == [whole[n] for n in pages]
    code, out, _ = run_main(capsysbinary, sample_document_path, "--pages", spec, "--ocr-pages")
    assert out == "".join(f"{n}\n" for n in pages if n in (2, 4))


def test_html_of_some_pages(capsysbinary, sample_document_path):
    code, out, _ = run_main(capsysbinary, sample_document_path, "--pages", "3", "-f", "html")
    assert code == 0
    assert "صور الصفحة" in out and "التقرير السنوي" not in out


@pytest.mark.parametrize("spec, message", [
    ("0", "pages are numbered from 1"),
    ("2-0", "pages are numbered from 1"),
    ("3-2", "runs backwards"),
    ("x", "not a page number"),
    ("", "not a page number"),
    ("1,,2", "not a page number"),
    ("1-2-3", "not a page number"),
    ("-3", "not a page number"),
    ("1.5", "not a page number"),
    ("5", "page 5 is beyond the document's last page (4)"),
    ("2-9", "page 2-9 is beyond the document's last page (4)"),
    ("1,7-", "page 7 is beyond the document's last page (4)"),
])
def test_bad_page_ranges_are_usage_errors(capsysbinary, sample_document_path, spec, message):
    code, out, err = run_main(capsysbinary, sample_document_path, f"--pages={spec}")
    assert code == 2
    assert out == ""
    assert err.startswith("velko: --pages: ") and message in err, err


def test_exit_codes(tmp_path, sample_document_path):
    broken = tmp_path / "broken.pdf"
    broken.write_bytes(b"%PDF-1.7\nthis is no PDF")
    cases = [
        ([broken], 1, "malformed PDF: "),
        ([tmp_path / "missing.pdf"], 1, "No such file or directory"),
        ([tmp_path], 1, "Is a directory"),
        ([], 2, "the following arguments are required"),
        ([sample_document_path, "--format", "xml"], 2, "invalid choice"),
        ([sample_document_path, "--no-such-option"], 2, "unrecognized arguments"),
        ([sample_document_path, "-o", tmp_path / "no" / "such" / "dir.txt"], 2, "cannot write"),
    ]
    for args, status, message in cases:
        got = run_process(*args)
        assert got.returncode == status, (args, got.stderr)
        assert got.stdout == b"", args
        err = got.stderr.decode()
        assert message in err, (args, err)
        assert "Traceback" not in err, err


def test_standard_input(sample_document_path, sample):
    got = run_process("-", stdin=sample_document_path.read_bytes())
    assert got.returncode == 0 and got.stdout.decode() == sample.text + "\n"
    bad = run_process("-", stdin=b"no pdf")
    assert bad.returncode == 1 and b"malformed PDF: " in bad.stderr


@pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf command not installed")
def test_password(capsysbinary, tmp_path, sample_document_path, sample):
    locked = tmp_path / "locked.pdf"
    subprocess.run(["qpdf", "--encrypt", "sesame", "owner", "256", "--",
                    str(sample_document_path), str(locked)], check=True)
    code, out, err = run_main(capsysbinary, locked)
    assert (code, out) == (1, "")
    assert err == f"velko: {locked}: the file is encrypted: give its password with --password\n"
    code, out, err = run_main(capsysbinary, locked, "--password", "Sesame")
    assert (code, out, err) == (1, "", f"velko: {locked}: wrong password\n")
    for password in ("sesame", "owner"):
        code, out, _ = run_main(capsysbinary, locked, "--password", password, "-f", "json")
        assert code == 0 and json.loads(out) == json.loads(sample.to_json())
    # A password for a file that has none is not needed, and harmless.
    code, out, _ = run_main(capsysbinary, sample_document_path, "--password", "sesame")
    assert code == 0 and out == sample.text + "\n"
    # The path is still checked as the engine checks it.
    code, _, err = run_main(capsysbinary, tmp_path, "--password", "x")
    assert code == 1 and "Is a directory" in err
