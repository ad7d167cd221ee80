import sys, pathlib; sys.path.insert(0, str(pathlib.Path(__file__).parent))
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def sample_pdf():
    return ROOT / "samples" / "sample-arabic.pdf"


@pytest.fixture(scope="session")
def sample_document_path(tmp_path_factory):
    """The four-page fixture of pdfgen.sample_document, written once per session."""
    from pdfgen import sample_document

    path = tmp_path_factory.mktemp("sample") / "sample.pdf"
    path.write_bytes(sample_document())
    return path


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wheel: installs the built wheel (VELKO_WHEEL) into a fresh virtual environment"
    )
