"""Extraction from several threads at once: the engine keeps no shared mutable state, so
eight threads extracting different files together give exactly what one thread gives."""

import concurrent.futures

import velko
from pdfgen import PdfWriter, simple_pdf

FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def document(k):
    w = PdfWriter()
    font = w.add(FONT)
    res = f"/Resources << /Font << /F1 {font} 0 R >> >>"
    pages = []
    for p in range(3 + k % 4):
        lines = "".join(f"(doc {k} page {p} line {i}) Tj 0 -14 Td " for i in range(5 + k))
        pages.append((f"BT /F1 11 Tf 72 760 Td {lines}ET", res))
    return simple_pdf(pages, w)


def test_eight_threads_give_what_one_thread_gives(tmp_path, sample_pdf):
    files = [sample_pdf]
    for k in range(7):
        f = tmp_path / f"doc{k}.pdf"
        f.write_bytes(document(k))
        files.append(f)
    alone = [velko.extract_text(f) for f in files]
    assert all(alone)
    rounds = 4
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(velko.extract_text, files * rounds))
    assert together == alone * rounds
