"""Arabic PDF text extraction without OCR."""

from ._velko import VelkoError, extract_text

__all__ = ["VelkoError", "extract_text"]
