"""The Document API: construction, pages, lines, blocks, tables, images and their
representations, argument checking, lifetimes and the interpreter lock."""

import gc
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

import velko
from timer_signal import interrupt_once, timer_signal
from pdfgen import (
    AFTER_TABLE,
    FIGURE_BOX,
    HEADING,
    JPEG_16x8,
    LATIN,
    PARAGRAPH,
    TABLE,
    Font,
    PdfWriter,
    image_xobject,
    place_image,
    resources,
    simple_pdf,
    text_line,
)

CLASSES = ["Document", "Page", "Line", "TextBlock", "ImageBlock", "TableBlock", "Cell"]


def write(tmp_path, pages, writer=None, name="doc.pdf"):
    path = tmp_path / name
    path.write_bytes(simple_pdf(pages, writer=writer))
    return path


def text_pages(lines_per_page, size=12, entries=""):
    """A document of one page per entry of `lines_per_page`, each a list of texts."""
    w = PdfWriter()
    font = Font(w)
    pages = []
    for texts in lines_per_page:
        content = "".join(
            text_line("F1", font, t, 72 if t.isascii() else 300, 760 - 40 * i, size)
            for i, t in enumerate(texts))
        pages.append((content, resources({"F1": font.ref}) + " " + entries))
    return pages, w


@pytest.fixture(scope="module")
def sample(sample_document_path):
    return velko.Document(sample_document_path)


# --- the classes --------------------------------------------------------------------------


def test_class_surface():
    assert velko.__all__ == ["VelkoError", "PasswordError", *CLASSES, "extract_text"]
    for name in CLASSES:
        cls = getattr(velko, name)
        assert cls.__module__ == "velko" and cls.__qualname__ == name
        assert repr(cls) == f"<class 'velko.{name}'>"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in CLASSES[1:]:
        with pytest.raises(TypeError) as info:
            getattr(velko, name)()
        assert str(info.value) == f"cannot create 'velko.{name}' instances"
    docs = {
        "Document": "An extracted PDF document.\n\nExtraction happens once, when the object is "
                    "constructed, so every property\nbelow is a plain lookup that cannot fail.",
        "Page": "One page of a document.",
        "Line": "One line of extracted text, with its geometry and styling.",
        "TextBlock": "A run of text: a paragraph, a heading, one card's contents.",
        "ImageBlock": "A picture drawn on the page.",
        "TableBlock": "A table reconstructed from the lines ruled around it.",
        "Cell": "One cell of a reconstructed table.",
    }
    for name, doc in docs.items():
        assert getattr(velko, name).__doc__ == doc


def test_properties_are_read_only_and_objects_have_no_dict(sample):
    page = sample.pages[0]
    objects = [sample, page, page.lines[0], *page.blocks]
    for obj in objects:
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.anything = 1
    for obj, name in [(sample, "text"), (page, "number"), (page.lines[0], "text"),
                      (page.blocks[0], "reading_index")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))
    assert velko.Page.text.__doc__.startswith("The page's text, lines joined with newlines.")
    assert velko.ImageBlock.text.__doc__.startswith("Always empty: a picture contributes no text.")
    assert velko.Cell.column.__doc__ == (
        "Column index **in reading order** \u2014 0 is the rightmost cell on an\n"
        "Arabic page, the leftmost on a Latin one.")


# --- Document -----------------------------------------------------------------------------


def test_document_pages_and_lookup(sample, sample_document_path):
    pages = sample.pages
    assert len(sample) == len(pages) == 4
    assert pages is not sample.pages and pages == sample.pages
    assert all(a is b for a, b in zip(pages, sample.pages))
    assert [p.number for p in sample] == [1, 2, 3, 4]
    assert all(a is b for a, b in zip(iter(sample), pages))
    assert sample.page(1) is pages[0] and sample.page(4) is pages[3]
    for missing in (0, 5, 2**32 - 1):
        with pytest.raises(IndexError) as info:
            sample.page(missing)
        assert str(info.value) == f"no page {missing}"
    assert sample.text == velko.extract_text(sample_document_path)
    assert sample.pages_needing_ocr == [2, 4]
    assert sample.pages_needing_ocr is not sample.pages_needing_ocr
    assert sample.confidence == pytest.approx(sum(p.confidence for p in pages) / 4)
    assert repr(sample) == f"<Document 4 page(s), confidence={sample.confidence:.2f}, 2 needing OCR>"
    assert str(sample) == repr(sample)


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_document_from_bytes(sample_document_path, sample, kind):
    doc = velko.Document(kind(sample_document_path.read_bytes()))
    assert doc.text == sample.text and repr(doc) == repr(sample)
    assert [repr(b) for p in doc for b in p.blocks] == [repr(b) for p in sample for b in p.blocks]
    assert doc.to_json() == sample.to_json()


def test_a_document_is_built_once(sample_pdf, sample_document_path):
    doc = velko.Document(sample_pdf)
    before = (repr(doc), doc.text, doc.pages)
    doc.__init__(sample_document_path)  # nothing to redo: the object came out complete
    assert (repr(doc), doc.text, doc.pages) == before
    with pytest.raises(TypeError, match="path"):
        velko.Document.__new__(velko.Document)  # never an empty shell
    with pytest.raises(TypeError):
        velko.Page.__new__(velko.Page)
    assert len(velko.Document.__new__(velko.Document, sample_pdf)) == 1


def test_iteration_is_over_a_snapshot(sample):
    it = iter(sample)
    first = next(it)
    assert first is sample.pages[0]
    assert [p.number for p in it] == [2, 3, 4]


@pytest.mark.parametrize(
    "number, error",
    [(-1, OverflowError), (2**32, OverflowError), (2**70, OverflowError), ("1", TypeError),
     (1.0, TypeError), (None, TypeError)],
)
def test_page_number_argument(sample, number, error):
    with pytest.raises(error, match="number"):
        sample.page(number)


def test_page_accepts_index_objects(sample):
    class Two:
        def __index__(self):
            return 2

    assert sample.page(Two()) is sample.pages[1]
    assert sample.page(number=3) is sample.pages[2]


def test_document_text_leaves_out_pages_needing_ocr(tmp_path):
    pages, w = text_pages([["بسم الله"], [], ["Second page"]])
    doc = velko.Document(write(tmp_path, pages, w))
    assert doc.pages_needing_ocr == [2]
    assert doc.text == "بسم الله\n\nSecond page"
    assert doc.pages[1].text == "" and doc.pages[1].needs_ocr
    assert doc.confidence == pytest.approx(2 / 3)


def test_zero_pages_and_all_scans(tmp_path):
    empty = velko.Document(write(tmp_path, [], name="empty.pdf"))
    assert len(empty) == 0 and empty.pages == [] and list(empty) == []
    assert empty.text == "" and empty.confidence == 0.0 and empty.pages_needing_ocr == []
    assert repr(empty) == "<Document 0 page(s), confidence=0.00, 0 needing OCR>"
    scans = velko.Document(write(tmp_path, [("", ""), ("", "")], name="scans.pdf"))
    assert scans.text == "" and scans.confidence == 0.0 and scans.pages_needing_ocr == [1, 2]


# --- Page and Line ------------------------------------------------------------------------


def test_page_properties(sample):
    first, scan, _, turned = sample.pages
    assert (first.number, first.rotation) == (1, 0)
    assert first.width == pytest.approx(595.276) and first.height == pytest.approx(841.89)
    assert first.verdict == "ok" and not first.needs_ocr and first.confidence == 1.0
    assert first.reasons == [] and first.tagged is False
    assert first.text.startswith(HEADING + "\n" + PARAGRAPH[0] + "\n" + PARAGRAPH[1])
    assert str(first) == first.text
    assert scan.verdict == "needs_ocr" and scan.needs_ocr and scan.confidence == 0.0
    assert scan.reasons == ["no text layer: the page paints no glyphs at all"]
    assert scan.reasons is not scan.reasons
    assert turned.rotation == 90
    assert turned.width == pytest.approx(595.2756, abs=1e-4)
    assert turned.height == pytest.approx(841.8898, abs=1e-4)
    assert repr(turned) == "<Page 4 595x842pt needs_ocr confidence=0.00>"
    assert repr(first) == "<Page 1 595x842pt ok confidence=1.00>"


def test_tagged_page(tmp_path):
    from pdfgen import tagged_document

    path = tmp_path / "tagged.pdf"
    path.write_bytes(tagged_document("بسم الله"))
    doc = velko.Document(path)
    assert doc.pages[0].tagged is True and doc.pages[0].text == "بسم الله"
    assert '"tagged": true,' in doc.to_json()


def test_lines(sample):
    page = sample.pages[0]
    lines = page.lines
    assert lines is not page.lines and all(a is b for a, b in zip(lines, page.lines))
    heading = lines[0]
    assert heading.text == str(heading) == HEADING
    assert heading.direction == "rtl" and heading.size == 20.0 and heading.font == "F1"
    assert heading.baseline == 780.0 and heading.color == "#000000" and heading.confidence == 1.0
    assert repr(heading) == f'<Line 20.0pt "{HEADING}">'
    latin = next(l for l in lines if l.text == LATIN)
    assert latin.direction == "ltr" and latin.baseline == 330.0
    # The first line of the page and of its first block describe the same line but are
    # distinct objects.
    block_line = page.blocks[0].lines[0]
    assert block_line is not heading and block_line.text == heading.text


def test_line_style_and_confidence(tmp_path):
    w = PdfWriter()
    font = Font(w)
    content = text_line("F1", font, "Dark red text", 72, 700, 11.25, color=(0.5, 0, 0))
    # Code 0x7f has no Unicode mapping: one unresolved glyph among ten.
    content += "0 g BT /F1 10 Tf 72 650 Td <414243447F454647484A> Tj ET\n"
    doc = velko.Document(write(tmp_path, [(content, resources({"F1": font.ref}))], w))
    red, broken = doc.pages[0].lines
    assert red.color == "#800000" and red.size == 11.25
    assert repr(red) == '<Line 11.2pt "Dark red text">'  # 11.25 to one decimal, half to even
    assert broken.confidence == pytest.approx(0.9)
    assert "\ufffd" in broken.text
    page = doc.pages[0]
    assert page.verdict == "degraded" and page.reasons[0] == "1 of 23 glyph codes unresolved"


def test_line_and_block_representations(tmp_path):
    thirty = "abcdefghij" * 3
    marks = "بَابٌ"
    quotes = 'He said "hi" \\ ok'
    pages, w = text_pages([[thirty, thirty + "k", marks, quotes]])
    doc = velko.Document(write(tmp_path, pages, w))
    by_text = {l.text: l for l in doc.pages[0].lines}
    assert repr(by_text[thirty]) == f'<Line 12.0pt "{thirty}">'
    assert repr(by_text[thirty + "k"]) == f'<Line 12.0pt "{thirty}"\u2026>'
    assert repr(by_text[marks]) == '<Line 12.0pt "\u0628\\u{64e}\u0627\u0628\\u{64c}">'
    assert repr(by_text[quotes]) == '<Line 12.0pt "He said \\"hi\\" \\\\ ok">'
    blocks = doc.pages[0].blocks
    for block in blocks:
        assert repr(block).endswith("\u2026>")
    block = next(b for b in blocks if b.text.startswith(thirty))
    assert repr(block) == f'<TextBlock {block.reading_index} "{thirty}"\u2026>'
    assert str(block) == block.text


def test_repr_rounds_halves_to_even(tmp_path):
    """A page of confidence 0.875 (five of its eight fonts have no route to Unicode) prints
    0.88; with six empty pages beside it the document's mean of 0.125 prints 0.12."""
    w = PdfWriter()
    font = Font(w)
    fonts = {"F1": font.ref}
    for i in range(2, 9):
        if i <= 6:
            fonts[f"F{i}"] = w.add("<< /Type /Font /Subtype /TrueType /BaseFont /Bare >>")
        else:
            fonts[f"F{i}"] = Font(w).ref
    page = (text_line("F1", font, "Some text", 72, 700), resources(fonts) + " /MediaBox [0 0 595.2756 841.8898]")
    doc = velko.Document(write(tmp_path, [page] + [("", "")] * 6, w))
    first = doc.pages[0]
    assert first.confidence == 0.875
    assert repr(first) == "<Page 1 595x842pt degraded confidence=0.88>"
    assert doc.confidence == 0.125
    assert repr(doc) == "<Document 7 page(s), confidence=0.12, 6 needing OCR>"


# --- blocks, tables and images ------------------------------------------------------------


def test_text_blocks(sample):
    blocks = sample.pages[0].blocks
    assert [b.reading_index for b in blocks] == list(range(len(blocks)))
    heading = blocks[0]
    assert heading.kind == "text" and heading.text == str(heading) == HEADING
    assert heading.confidence == 1.0 and [l.text for l in heading.lines] == [HEADING]
    assert heading.bbox == pytest.approx((280.0, 775.0, 500.0, 795.0))
    assert blocks[0].lines is not blocks[0].lines
    assert blocks[1].text == "\n".join(PARAGRAPH)


def test_block_kinds_and_identity(sample):
    for page in sample.pages:
        blocks = page.blocks
        assert blocks is not page.blocks
        assert all(a is b for a, b in zip(blocks, page.blocks))
        images = [b for b in blocks if b.kind == "image"]
        tables = [b for b in blocks if b.kind == "table"]
        assert len(page.images) == len(images) and all(a is b for a, b in zip(page.images, images))
        assert len(page.tables) == len(tables) and all(a is b for a, b in zip(page.tables, tables))
        assert all(isinstance(b, {"text": velko.TextBlock, "image": velko.ImageBlock,
                                  "table": velko.TableBlock}[b.kind]) for b in blocks)
        assert page.text == "\n".join(b.text for b in blocks if b.text)


def test_ruled_table(sample):
    page = sample.pages[0]
    assert len(page.tables) == 1
    table = page.tables[0]
    assert table.kind == "table" and table.row_count == 3 and table.column_count == 2
    assert table.bbox == pytest.approx((130.0, 626.0, 470.0, 680.0))
    assert table.confidence == 1.0
    assert table.to_rows() == TABLE
    assert table.text == "\n".join("\t".join(row) for row in TABLE)
    rows = table.rows
    assert rows is not table.rows and rows[0] is not table.rows[0]
    assert all(a is b for a, b in zip(rows[1], table.rows[1]))
    corner = rows[0][0]
    assert (corner.row, corner.column, corner.text) == (0, 0, TABLE[0][0])
    # Column 0 is the right-hand column on an Arabic page.
    assert corner.bbox == pytest.approx((300.0, 662.0, 470.0, 680.0))
    assert rows[2][1].bbox == pytest.approx((130.0, 626.0, 300.0, 644.0))
    assert str(corner) == TABLE[0][0]
    assert repr(corner) == f'<Cell r0 c0 "{TABLE[0][0]}">'
    assert repr(table) == f"<TableBlock {table.reading_index} 3x2 confidence=1.00>"
    assert str(table) == repr(table)
    # The table takes its lines away from the text blocks, and sits where its first line was.
    kinds = [b.kind for b in page.blocks]
    assert kinds[:3] == ["text", "text", "table"]
    texts = [b.text for b in page.blocks if b.kind == "text"]
    assert not any(cell in t for t in texts for row in TABLE for cell in row)
    assert AFTER_TABLE in texts


def test_table_with_empty_cells(tmp_path):
    from pdfgen import ruled_grid

    w = PdfWriter()
    font = Font(w)
    xs, ys = [100, 250, 400], [700, 682, 664, 646]
    cells = [["", "Header two"], ["Value one a", "Value one b"], ["Value two a", ""]]
    content = ruled_grid(xs, ys)
    for r, row in enumerate(cells):
        for c, text in enumerate(row):
            if text:
                content += text_line("F1", font, text, xs[c] + 10, ys[r] - 13, 10)
    doc = velko.Document(write(tmp_path, [(content, resources({"F1": font.ref}))], w))
    (table,) = doc.pages[0].tables
    assert table.to_rows() == cells
    assert table.text == "\tHeader two\nValue one a\tValue one b\nValue two a\t"
    assert repr(table.rows[0][0]) == '<Cell r0 c0 "">'


def test_images(sample):
    figure_page, scan_page, jpeg_page, _ = sample.pages
    (figure,) = figure_page.images
    assert figure.kind == "image" and figure.text == "" and figure.is_background is False
    assert figure.bbox == pytest.approx(FIGURE_BOX)
    assert (figure.width, figure.height, figure.format, figure.file_name) == (4, 2, "png", "Im0.png")
    assert figure.unsupported_reason is None and figure.dropped_transparency is False
    assert figure.data.startswith(b"\x89PNG\r\n\x1a\n")
    assert figure.data is not figure.data and figure.data == figure.data
    assert repr(figure) == f"<ImageBlock {figure.reading_index} Im0.png 4x2>"
    assert str(figure) == repr(figure)

    (scan,) = scan_page.blocks
    assert scan.kind == "image" and scan.is_background and scan.reading_index == 0
    assert scan.bbox == pytest.approx((0.0, 0.0, 595.0, 842.0))

    jpeg, fax, unplaced = jpeg_page.images
    assert jpeg.format == "jpg" and jpeg.file_name == "Im1.jpg" and jpeg.data == JPEG_16x8
    assert (jpeg.width, jpeg.height) == (16, 8)
    assert jpeg.bbox == pytest.approx((100.0, 500.0, 260.0, 580.0))
    assert fax.unsupported_reason == "CCITTFaxDecode is not decoded"
    assert (fax.width, fax.height, fax.format, fax.file_name, fax.data) == (None,) * 5
    assert fax.dropped_transparency is False and fax.text == ""
    assert repr(fax) == f"<ImageBlock {fax.reading_index} undecoded: CCITTFaxDecode is not decoded>"
    # Never drawn: no box, and last among the blocks.
    assert unplaced.bbox is None and jpeg_page.blocks[-1] is unplaced
    assert unplaced.file_name == "Im3.png"


def test_image_save(sample, tmp_path):
    jpeg, fax, _ = sample.pages[2].images
    target = tmp_path / jpeg.file_name
    assert jpeg.save(target) is None
    assert target.read_bytes() == JPEG_16x8
    target.write_bytes(b"x" * 5000)
    jpeg.save(str(target))  # truncates
    assert target.read_bytes() == JPEG_16x8

    with pytest.raises(ValueError) as info:
        fax.save(tmp_path / "fax.png")
    assert str(info.value) == "CCITTFaxDecode is not decoded"
    assert not (tmp_path / "fax.png").exists()

    with pytest.raises(OSError) as info:
        jpeg.save(tmp_path / "missing" / "a.jpg")
    assert type(info.value) is OSError
    assert str(info.value) == "No such file or directory" and info.value.errno is None
    with pytest.raises(OSError) as info:
        jpeg.save(tmp_path)  # a directory
    assert type(info.value) is OSError and str(info.value) == "Is a directory"
    with pytest.raises(TypeError, match="path"):
        jpeg.save(3)
    with pytest.raises(ValueError, match="null byte"):
        jpeg.save(str(tmp_path / "a\0b.jpg"))
    assert not (tmp_path / "a").exists()


# --- lifetime and threads -----------------------------------------------------------------


def test_children_outlive_their_document(sample_document_path):
    doc = velko.Document(sample_document_path)
    ref = weakref.ref(doc)
    pages = doc.pages
    first_line = pages[0].lines[0]
    blocks = [b for p in pages for b in p.blocks]
    expected = [repr(b) for b in blocks]
    del doc
    gc.collect()
    assert ref() is None
    assert first_line.text == HEADING and repr(first_line).startswith("<Line 20.0pt")
    assert [repr(b) for b in blocks] == expected
    assert pages[0].blocks[0].lines[0].text == HEADING
    assert pages[3].rotation == 90 and pages[1].reasons


def test_tables_and_images_outlive_their_document(sample_document_path):
    doc = velko.Document(sample_document_path)
    table = doc.pages[0].tables[0]
    jpeg = doc.pages[2].images[0]
    del doc
    gc.collect()
    assert table.to_rows() == TABLE and table.rows[0][0].text == TABLE[0][0]
    assert jpeg.data == JPEG_16x8


def long_document(tmp_path, pages=300):
    """Pages of forty Arabic lines each: a few hundred take a noticeable time to extract."""
    w = PdfWriter()
    font = Font(w)
    content = "".join(
        text_line("F1", font, "تعرض هذه الصفحة نتائج العام مع جدول موجز", 100, 780 - 16 * i, 12)
        for i in range(40))
    return write(tmp_path, [(content, resources({"F1": font.ref}))] * pages, w, name="long.pdf")


def test_construction_releases_the_interpreter_lock(tmp_path):
    """A second thread keeps running while a large document is extracted."""
    path = long_document(tmp_path)

    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            time.sleep(0.001)
            ticks += 1

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.01)
        before = ticks
        start = time.perf_counter()
        doc = velko.Document(path)
        elapsed = time.perf_counter() - start
        during = ticks - before
    finally:
        stop.set()
        thread.join()
    assert len(doc) == 300
    # Holding the lock for the whole call would allow the ticker one tick at most.
    assert elapsed > 0.05
    assert during >= 10, f"{during} ticks in {elapsed:.3f}s"


def test_construction_can_be_interrupted(tmp_path):
    """Ctrl-C (here a timer whose handler raises KeyboardInterrupt) stops the extraction
    between pages; a handler that does not raise lets it go on."""
    path = long_document(tmp_path)
    runs = []
    with timer_signal(lambda *_: runs.append(1)):
        doc = velko.Document(path)
        during = len(runs)
    assert len(doc) == 300 and during >= 2

    with timer_signal(interrupt_once()), pytest.raises(KeyboardInterrupt):
        velko.Document(path)
    assert velko.Document(path).text == doc.text


# Run in a fresh interpreter: a program that never imports threading (pytest does).
NO_THREADING = r"""
import signal, sys
import velko

def interrupt(*_):
    signal.setitimer(signal.ITIMER_REAL, 0)
    raise KeyboardInterrupt

path = sys.argv[1]
text = velko.extract_text(path)
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
try:
    velko.extract_text(path)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
print("threading imported" if "threading" in sys.modules else "threading not imported")
print(len(text) > 0)
"""


def test_interrupt_without_threading_imported(tmp_path):
    """A program that never imported threading can still stop an extraction with Ctrl-C,
    and extracting does not import it on the program's behalf."""
    path = long_document(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", NO_THREADING, str(path)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["interrupted", "threading not imported", "True"]

# --- paths --------------------------------------------------------------------------------


@pytest.mark.parametrize("call", [velko.Document, velko.extract_text], ids=["Document", "extract_text"])
def test_path_with_null_byte_is_refused(tmp_path, call):
    real = tmp_path / "a"
    real.write_bytes(simple_pdf([("", "")]))
    with pytest.raises(ValueError, match="null byte"):
        call(str(real) + "\0.pdf")  # the OS would read `a` and stop at the null byte

    class NulPath:
        def __fspath__(self):
            return os.fsencode(str(real)) + b"\0x"

    with pytest.raises(ValueError, match="null byte"):
        call(NulPath())


@pytest.mark.parametrize("call", [velko.Document, velko.extract_text], ids=["Document", "extract_text"])
def test_path_not_valid_utf8(tmp_path, call):
    name = os.fsdecode(b"caf\xe9.pdf")  # a Latin-1 name: not UTF-8 on this file system
    missing = tmp_path / name
    with pytest.raises(FileNotFoundError) as info:
        call(missing)
    assert str(info.value) == f"could not read `{missing}`: No such file or directory"

    class BytesPath:
        def __fspath__(self):
            return os.fsencode(str(missing))

    with pytest.raises(FileNotFoundError) as info:
        call(BytesPath())
    assert str(info.value) == f"could not read `{missing}`: No such file or directory"

    try:
        missing.write_bytes(simple_pdf([("", "")]))
    except (OSError, UnicodeEncodeError):
        pytest.skip("this file system refuses non-UTF-8 names")
    result = call(missing)
    assert (len(result) == 1) if call is velko.Document else (result == "")


def test_bad_path_types(tmp_path):
    for bad in (5, None, ["x.pdf"], 1.5):
        with pytest.raises(TypeError,
                           match="argument 'path' must be str, os.PathLike or a bytes-like object"):
            velko.Document(bad)
    # Bytes are the document itself, as for extract_text, never a path.
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.Document(b"x.pdf")
    with pytest.raises(TypeError):
        velko.Document()
    with pytest.raises(FileNotFoundError):
        velko.Document(path=tmp_path / "nope.pdf")
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        (tmp_path / "bad.pdf").write_bytes(b"not a pdf")
        velko.Document(tmp_path / "bad.pdf")
