"""The module on hostile input: paths that are not regular files are refused before
anything is read, damaged files still give their text, and a long extraction can be
interrupted."""

import os
import subprocess
import sys
import zlib

import pytest

import velko
from pdfgen import PdfWriter, simple_pdf
from timer_signal import interrupt_once, timer_signal

FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def text_pages(n, writer=None):
    w = writer or PdfWriter()
    font = w.add(FONT)
    res = f"/Resources << /Font << /F1 {font} 0 R >> >>"
    return simple_pdf([(f"BT /F1 12 Tf 72 700 Td (page {i + 1}) Tj ET", res) for i in range(n)], w)


# Each would block or never end if read; run in a child so that a regression fails
# instead of hanging the suite.
SPECIAL = {
    "fifo without a writer": "import os; os.mkfifo(p)",
    "fifo with a writer": "import os; os.mkfifo(p); keep = os.open(p, os.O_RDWR)",
    "/dev/zero": "p = '/dev/zero'",
    "/dev/urandom": "p = '/dev/urandom'",
}


@pytest.mark.parametrize("kind", SPECIAL)
def test_special_files_are_refused_with_os_error(tmp_path, kind):
    code = (
        "import sys, velko\n"
        f"p = {str(tmp_path / 'special')!r}\n"
        f"{SPECIAL[kind]}\n"
        "try:\n"
        "    velko.extract_text(p)\n"
        "    print('read')\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, str(e) == f'could not read `{p}`: not a regular file')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.split() == ["OSError", "True"], out.stderr


def pages_loop():
    w = PdfWriter()
    font = w.add(FONT)
    res = f"/Resources << /Font << /F1 {font} 0 R >> >>"
    catalog, root, inner = w.reserve(), w.reserve(), w.reserve()
    c1 = w.add_stream("BT /F1 12 Tf 72 700 Td (one) Tj ET")
    c2 = w.add_stream("BT /F1 12 Tf 72 700 Td (two) Tj ET")
    p1 = w.add(f"<< /Type /Page /Parent {root} 0 R /Contents {c1} 0 R {res} >>")
    p2 = w.add(f"<< /Type /Page /Parent {inner} 0 R /Contents {c2} 0 R {res} >>")
    w.set(inner, f"<< /Type /Pages /Parent {root} 0 R /Kids [{p2} 0 R {root} 0 R] /Count 1 >>")
    w.set(root, f"<< /Type /Pages /Kids [{p1} 0 R {inner} 0 R] /Count 2 >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {root} 0 R >>")
    return w.build(catalog)


def cut(data, fraction):
    return data[: int(len(data) * fraction)]


DAMAGED = {
    "page tree loop": (pages_loop, "one\n\ntwo"),
    "no /Root": (lambda: text_pages(2).replace(b"/Root 1 0 R", b""), "page 1\n\npage 2"),
    "startxref at 0": (lambda: text_pages(2).rsplit(b"startxref", 1)[0] + b"startxref\n0\n%%EOF\n",
                       "page 1\n\npage 2"),
    "cut before the cross-reference": (lambda: text_pages(2).rsplit(b"xref", 1)[0], "page 1\n\npage 2"),
}


@pytest.mark.parametrize("kind", DAMAGED)
def test_damaged_files_give_their_text(tmp_path, kind):
    make, expected = DAMAGED[kind]
    f = tmp_path / "damaged.pdf"
    f.write_bytes(make())
    assert velko.extract_text(f) == expected


def test_signal_handlers_run_during_extraction(tmp_path):
    # A timer signal every 5 ms while a long document is extracted: Python runs a signal's
    # handler only when the engine asks between pages, so several runs mean the engine
    # asked during the call; a handler that does not raise lets extraction go on.
    f = tmp_path / "long.pdf"
    f.write_bytes(text_pages(3000))
    expected = velko.extract_text(f)
    runs = []
    with timer_signal(lambda *_: runs.append(1)):
        text = velko.extract_text(f)
        during = len(runs)
    assert text == expected
    assert during >= 2


def test_interrupt_raises_keyboard_interrupt_and_module_goes_on(tmp_path):
    f = tmp_path / "long.pdf"
    f.write_bytes(text_pages(3000))

    with timer_signal(interrupt_once()), pytest.raises(KeyboardInterrupt):
        velko.extract_text(f)
    assert velko.extract_text(f).startswith("page 1\n\npage 2")
