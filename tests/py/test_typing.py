"""The typing stub against the runtime: mypy --strict on user code, mypy's stubtest, and the
signatures Python's introspection reads."""

import importlib.util
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import velko

PACKAGE = pathlib.Path(velko.__file__).parent
DATA = pathlib.Path(__file__).parent / "data"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (scripts/setup.sh installs it)")

USER_SCRIPT = '''
import csv
import io
import pathlib

import velko
import velko.batch


def table(folder: pathlib.Path) -> list[tuple[str, int | None]]:
    files: list[str] = velko.batch.find_pdfs([folder, "other.pdf"])
    return [(row["file"], row["page"]) for f in files for row in velko.batch.file_rows(f)]


def summarise(path: pathlib.Path) -> dict[str, object]:
    doc = velko.Document(path)
    pages: list[velko.Page] = doc.pages
    body, headings = doc.heading_sizes()
    sizes: list[float] = [size for size, level in headings if level <= 2]
    out = io.StringIO()
    writer = csv.writer(out)
    for page in doc:
        for block in page.blocks:
            if isinstance(block, velko.TableBlock):
                writer.writerows(block.to_rows())
                cells: list[velko.Cell] = [c for row in block.rows for c in row]
                box: tuple[float, float, float, float] = cells[0].bbox
            elif isinstance(block, velko.ImageBlock):
                if block.data is not None and block.file_name is not None:
                    block.save(pathlib.Path("/tmp") / block.file_name)
                width: int | None = block.width
            else:
                lines: list[velko.Line] = block.lines
                first: str = lines[0].direction
    return {
        "text": doc.text + velko.extract_text(str(path)) + velko.extract_text(path.read_bytes()),
        "from_bytes": len(velko.Document(bytearray(path.read_bytes())))
        + len(velko.Document.from_bytes(memoryview(path.read_bytes()), password="pw")),
        "confidence": doc.confidence + doc.page(1).confidence,
        "ocr": doc.pages_needing_ocr,
        "html": doc.to_html(include_images=False, title="t"),
        "json": doc.to_json(),
        "count": len(doc),
        "body": body,
        "sizes": sizes,
        "version": velko.__version__,
        "kinds": [b.kind for b in pages[0].blocks],
    }


try:
    summarise(pathlib.Path("x.pdf"))
except velko.PasswordError as e:
    print("password", e)
except velko.VelkoError as e:
    print(e)
'''

MISUSES = {
    "doc.page('1')": 'Argument 1 to "page" of "Document" has incompatible type "str"',
    "doc.to_html(include_images=1)": 'Argument "include_images" to "to_html" of "Document" has incompatible type "int"',
    "doc.to_html(False)": 'Too many positional arguments for "to_html" of "Document"',
    "doc.pages[0].number = 2": 'Property "number" defined in "Page" is read-only',
    "velko.Document(3)": 'Argument 1 to "Document" has incompatible type "int"',
    "velko.extract_text(None)": 'Argument 1 to "extract_text" has incompatible type "None"',
    "velko.Document.from_bytes('x.pdf')": 'Argument 1 to "from_bytes" of "Document" has incompatible type "str"',
    "velko.Document.from_bytes(b'', password=1)": 'Argument "password" to "from_bytes" of "Document" has incompatible type "int"',
    "x: str = doc.pages[0].images[0].width": 'Incompatible types in assignment (expression has type "int | None"',
    "class Mine(velko.Page): pass": 'Cannot inherit from final class "Page"',
}


def run_mypy(tmp_path, source):
    script = tmp_path / "user.py"
    script.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, cwd=tmp_path,
        env={"MYPYPATH": str(PACKAGE.parent), "PATH": "/usr/bin:/bin"},
    )


@needs_mypy
def test_user_code_checks_under_mypy_strict(tmp_path):
    result = run_mypy(tmp_path, USER_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_mypy_catches_misuse(tmp_path):
    source = "import velko\ndoc = velko.Document('x.pdf')\n" + "\n".join(MISUSES) + "\n"
    result = run_mypy(tmp_path, source)
    assert result.returncode == 1
    for line, message in zip(MISUSES, MISUSES.values()):
        assert message in result.stdout, (line, result.stdout)


@needs_mypy
def test_stub_matches_runtime():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velko", "--allowlist",
         str(DATA / "stubtest-allowlist.txt")],
        capture_output=True, text=True,
        env={"MYPYPATH": str(PACKAGE.parent), "PYTHONPATH": str(PACKAGE.parent),
             "PATH": "/usr/bin:/bin"},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typing_files_ship_with_the_package():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "__init__.pyi").is_file()


def test_signatures():
    doc_cls = velko.Document
    expected = {
        velko.extract_text: "(path)",
        doc_cls: "(path)",
        doc_cls.page: "(self, /, number)",
        doc_cls.to_html: "(self, /, *, include_images=True, include_color=True, title=None)",
        doc_cls.to_json: "(self, /)",
        doc_cls.from_bytes: "(data, *, password=None)",
        doc_cls.heading_sizes: "(self, /)",
        velko.TableBlock.to_rows: "(self, /)",
        velko.ImageBlock.save: "(self, /, path)",
    }
    for func, signature in expected.items():
        assert str(inspect.signature(func)) == signature, func
    assert velko.Document.page.__text_signature__ == "($self, number)"
    assert velko.Document.page.__doc__ == (
        "Look up a page by its 1-based number.\n\nRaises `IndexError` if there is no such page.")
    assert velko.TableBlock.to_rows.__doc__ == (
        "The table as a list of rows of strings \u2014 the shape `csv.writer` wants.")


def test_bound_method_signatures(sample_pdf):
    doc = velko.Document(sample_pdf)
    assert str(inspect.signature(doc.page)) == "(number)"
    assert str(inspect.signature(doc.to_html)) == (
        "(*, include_images=True, include_color=True, title=None)")
    assert str(inspect.signature(doc.to_json)) == "()"


def test_version():
    version = velko.__version__
    assert re.fullmatch(r"\d+(\.\d+)*([a-z0-9.+-]*)?", version), version
    assert version != "0+unknown"
    from importlib import metadata

    try:
        dist = metadata.distribution("velko")
        installed_here = pathlib.Path(str(dist.locate_file("velko/__init__.py"))).resolve().parent
    except metadata.PackageNotFoundError:
        installed_here = None
    if installed_here == PACKAGE.resolve():
        assert version == dist.version
    else:
        # Run from a source or build tree: the project file's version.
        project = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
        assert f'version = "{version}"' in project
    with pytest.raises(AttributeError):
        velko.no_such_name
