"""Arabic PDF text extraction without OCR."""

from ._velko import (
    Cell,
    Document,
    ImageBlock,
    Line,
    Page,
    PasswordError,
    TableBlock,
    TextBlock,
    VelkoError,
    extract_text,
)

__all__ = [
    "VelkoError",
    "PasswordError",
    "Document",
    "Page",
    "Line",
    "TextBlock",
    "ImageBlock",
    "TableBlock",
    "Cell",
    "extract_text",
]


def _find_version() -> str:
    """The version of the installed distribution this package was loaded from; run from a
    source or build tree, the version the project file declares."""
    import pathlib
    import re

    here = pathlib.Path(__file__).resolve().parent
    try:
        from importlib import metadata

        dist = metadata.distribution("velko")
        # Another installation of velko elsewhere on the path must not lend its version.
        if pathlib.Path(str(dist.locate_file("velko/__init__.py"))).resolve().parent == here:
            return dist.version
    except Exception:  # no metadata, or metadata we cannot read
        pass
    try:
        project = (here.parents[1] / "pyproject.toml").read_text(encoding="utf-8")
        section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", project, re.M | re.S)
        found = section and re.search(r'^version\s*=\s*"([^"]+)"', section.group(1), re.M)
        if found:
            return found.group(1)
    except OSError:
        pass
    return "0+unknown"


def __getattr__(name: str) -> str:
    # Looked up on first use, so that importing velko does not pay for reading metadata.
    if name == "__version__":
        global __version__
        __version__ = _find_version()
        return __version__
    raise AttributeError(f"module 'velko' has no attribute {name!r}")
