"""HTML and JSON export from Python: options and their checks, heading inference, the JSON
schema and round trip, and text that tries to break out of either format."""

import html.parser
import json
import pathlib

import pytest

import velko
from pdfgen import (
    HEADING,
    LATIN,
    PARAGRAPH,
    TABLE,
    Font,
    PdfWriter,
    resources,
    simple_pdf,
    text_line,
)

SCHEMA = json.loads((pathlib.Path(velko.__file__).parent / "document.schema.json").read_text())

# Keys of each JSON record, in the order they are written.
PAGE_KEYS = ["number", "width", "height", "rotation", "verdict", "confidence", "reasons",
             "tagged", "blocks"]
LINE_KEYS = ["text", "bbox", "baseline", "font", "size", "color", "direction", "confidence"]
CELL_KEYS = ["text", "row", "column", "bbox"]
BLOCK_KEYS = {
    "text": ["reading_index", "bbox", "type", "text", "confidence", "lines"],
    "table": ["reading_index", "bbox", "type", "confidence", "row_count", "column_count", "rows"],
    "image": ["reading_index", "bbox", "type", "is_background", "width", "height", "format",
              "file_name", "dropped_transparency"],
    "undecoded": ["reading_index", "bbox", "type", "is_background", "unsupported_reason"],
}


@pytest.fixture(scope="module")
def sample(sample_document_path):
    return velko.Document(sample_document_path)


def one_page(tmp_path, lines, name="doc.pdf", font_factory=Font):
    """A one-page document of (text, size) lines, each on its own band."""
    w = PdfWriter()
    font = font_factory(w)
    content = "".join(text_line("F1", font, text, 72 if text.isascii() else 300, 760 - 40 * i, size)
                      for i, (text, size) in enumerate(lines))
    path = tmp_path / name
    path.write_bytes(simple_pdf([(content, resources({"F1": font.ref}))], writer=w))
    return velko.Document(path)


def validate(text):
    import jsonschema

    data = json.loads(text)
    jsonschema.validate(data, SCHEMA, cls=jsonschema.Draft202012Validator)
    return data


def check_key_order(data):
    assert list(data) == ["page_count", "pages"]
    for page in data["pages"]:
        assert list(page) == PAGE_KEYS
        for block in page["blocks"]:
            kind = block["type"]
            if kind == "image" and "unsupported_reason" in block:
                kind = "undecoded"
            expected = [k for k in BLOCK_KEYS[kind] if k != "bbox" or "bbox" in block]
            assert list(block) == expected
            for line in block.get("lines", []):
                assert list(line) == LINE_KEYS
            for row in block.get("rows", []):
                for cell in row:
                    assert list(cell) == CELL_KEYS


# --- HTML ---------------------------------------------------------------------------------


def test_html_options_and_their_checks(sample):
    page = sample.to_html()
    assert page.startswith('<!DOCTYPE html>\n<html lang="ar" dir="rtl">\n')
    assert "<title>Extracted document</title>" in page
    assert page.endswith("</body>\n</html>\n")
    assert "<title></title>" in sample.to_html(title="")
    assert "<title>A &amp; B &lt;i&gt;</title>" in sample.to_html(title="A & B <i>")
    assert sample.to_html(include_images=True, include_color=True, title=None) == page
    for bad in ({"include_images": 1}, {"include_color": None}, {"include_images": "yes"}):
        with pytest.raises(TypeError, match=next(iter(bad))):
            sample.to_html(**bad)
    with pytest.raises(TypeError, match="title"):
        sample.to_html(title=b"x")
    with pytest.raises(TypeError):
        sample.to_html(False)  # keyword-only
    with pytest.raises(TypeError):
        sample.to_html(None, None, None)
    with pytest.raises(TypeError):
        sample.to_html(colour=True)
    # A lone surrogate in the title cannot make rendering fail; it is replaced.
    title = sample.to_html(title="a\ud800b").split("<title>")[1].split("</title>")[0]
    assert title.startswith("a\ufffd") and title.endswith("\ufffdb") and set(title[1:-1]) == {"\ufffd"}


def test_html_sections_headings_and_notes(sample):
    page = sample.to_html()
    assert page.count('<section class="page"') == 4
    assert f"<h1>{HEADING}</h1>" in page
    assert f"<p>{PARAGRAPH[0]} {PARAGRAPH[1]}</p>" in page
    assert f'<p dir="ltr">{LATIN}</p>' in page
    note = ('<p class="needs-ocr">No text layer on this page \u2014 it needs OCR. '
            "(no text layer: the page paints no glyphs at all)</p>")
    assert page.count(note) == 2
    assert '<section class="page" id="page-2" data-confidence="0.00">\n' \
           '<div class="page-number">2</div>\n' + note in page


def test_html_tables_and_images(sample):
    page = sample.to_html()
    header = "".join(f"<th>{t}</th>" for t in TABLE[0])
    body = "".join("<tr>" + "".join(f"<td>{t}</td>" for t in row) + "</tr>\n" for row in TABLE[1:])
    assert ('<table dir="rtl" data-confidence="1.00">\n<thead>\n<tr>' + header +
            "</tr>\n</thead>\n<tbody>\n" + body + "</tbody>\n</table>\n") in page
    assert '<img alt="Im0.png" width="4" height="2" src="data:image/png;base64,' in page
    assert '<img class="background" alt="Im0.png" width="8" height="8"' in page
    assert '<img alt="Im1.jpg" width="16" height="8" src="data:image/jpeg;base64,/9j/' in page
    assert '<p class="undecoded">[image: CCITTFaxDecode is not decoded]</p>' in page
    without = sample.to_html(include_images=False)
    assert "<img" not in without and "data:" not in without
    assert '<p class="undecoded">[image: Im1.jpg]</p>' in without
    assert '<p class="undecoded">[image: CCITTFaxDecode is not decoded]</p>' in without
    assert len(without) < len(page)


def test_heading_sizes(sample, tmp_path):
    assert sample.heading_sizes() == (12.0, [(20.0, 1)])
    assert sample.heading_sizes() == sample.heading_sizes()
    body = "نص " * 30
    doc = one_page(tmp_path, [("Big title", 14), ("Sub title", 12), ("Minor", 11),
                              (body, 10), (body, 10)])
    assert doc.heading_sizes() == (10.0, [(14.0, 1), (12.0, 2)])
    page = doc.to_html()
    assert '<h1 dir="ltr">Big title</h1>' in page and '<h2 dir="ltr">Sub title</h2>' in page
    assert '<p dir="ltr">Minor</p>' in page
    flat = one_page(tmp_path, [("One size", 12), ("نص واحد", 12)], name="flat.pdf")
    assert flat.heading_sizes() == (12.0, [])
    assert "<h1" not in flat.to_html()
    blank = velko.Document(_write(tmp_path, [("", "")]))
    assert blank.heading_sizes() == (0.0, [])
    body_size, levels = blank.heading_sizes()
    assert isinstance(body_size, float) and levels == []


def _write(tmp_path, pages, name="blank.pdf"):
    path = tmp_path / name
    path.write_bytes(simple_pdf(pages))
    return path


# --- JSON ---------------------------------------------------------------------------------


def test_json_of_no_pages(tmp_path):
    doc = velko.Document(_write(tmp_path, [], "none.pdf"))
    assert doc.to_json() == '{\n  "page_count": 0,\n  "pages": []\n}'
    validate(doc.to_json())


def test_json_validates_and_round_trips(sample):
    text = sample.to_json()
    assert not text.endswith("\n")
    data = validate(text)
    check_key_order(json.loads(text, object_pairs_hook=lambda pairs: dict(pairs)))
    assert data["page_count"] == len(data["pages"]) == 4
    for page, exported in zip(sample.pages, data["pages"]):
        assert exported["number"] == page.number
        assert (exported["width"], exported["height"]) == (page.width, page.height)
        assert exported["rotation"] == page.rotation
        assert exported["verdict"] == page.verdict and exported["confidence"] == page.confidence
        assert exported["reasons"] == page.reasons and exported["tagged"] == page.tagged
        texts = [b["text"] for b in exported["blocks"] if b["type"] == "text"]
        for block, eb in zip(page.blocks, exported["blocks"]):
            assert eb["type"] == block.kind and eb["reading_index"] == block.reading_index
            if block.kind == "table":
                texts.append(block.text)
                assert [[c["text"] for c in row] for row in eb["rows"]] == block.to_rows()
                assert [[(c["row"], c["column"]) for c in row] for row in eb["rows"]] == [
                    [(c.row, c.column) for c in row] for row in block.rows]
            elif block.kind == "text":
                assert [l["text"] for l in eb["lines"]] == [l.text for l in block.lines]
                assert tuple(eb["bbox"]) == block.bbox
        # The page's text is its blocks' texts again.
        ordered = [b["text"] if b["type"] == "text" else blk.text
                   for b, blk in zip(exported["blocks"], page.blocks)]
        assert "\n".join(t for t in ordered if t) == page.text
    # Text and table cells survive the round trip.
    first = data["pages"][0]
    tables = [b for b in first["blocks"] if b["type"] == "table"]
    assert [[c["text"] for c in row] for row in tables[0]["rows"]] == TABLE
    assert tables[0]["row_count"] == 3 and tables[0]["column_count"] == 2


def test_json_images(sample):
    data = validate(sample.to_json())
    images = [b for p in data["pages"] for b in p["blocks"] if b["type"] == "image"]
    by_name = {b.get("file_name", b.get("unsupported_reason")): b for b in images}
    assert by_name["Im1.jpg"] == {
        "reading_index": by_name["Im1.jpg"]["reading_index"], "bbox": [100.0, 500.0, 260.0, 580.0],
        "type": "image", "is_background": False, "width": 16, "height": 8, "format": "jpg",
        "file_name": "Im1.jpg", "dropped_transparency": False}
    fax = by_name["CCITTFaxDecode is not decoded"]
    assert set(fax) == {"reading_index", "bbox", "type", "is_background", "unsupported_reason"}
    unplaced = by_name["Im3.png"]
    assert "bbox" not in unplaced
    scan = data["pages"][1]["blocks"][0]
    assert scan["is_background"] is True and scan["bbox"] == [0.0, 0.0, 595.0, 842.0]


def test_json_numbers_are_floats(sample):
    text = sample.to_json()
    assert '"confidence": 1.0,' in text and '"width": 595.0,' not in text
    assert '"rotation": 90,' in text and '"page_count": 4,' in text
    # Every float carries a point or an exponent, so reads back as a float.
    data = json.loads(text)
    line = data["pages"][0]["blocks"][0]["lines"][0]
    assert isinstance(line["size"], float) and line["size"] == 20.0
    assert isinstance(line["baseline"], float) and '"baseline": 780.0,' in text


# --- hostile text -------------------------------------------------------------------------

HOSTILE = {
    0x41: "</script>",
    0x42: "<!--",
    0x43: '"',
    0x44: "'",
    0x45: "\u2028",
    0x46: "\x00",
    0x47: "&amp;",
    0x48: "<b>",
    0x49: "-->",
    0x4A: "\\",
}


class HostileFont:
    """Codes 0x41 to 0x4A decode to markup and separators, 0x4B to a lone surrogate (a
    broken ToUnicode), 0x20 to a space and 0x61 to 0x7A to themselves."""

    def __init__(self, writer):
        pairs = [f"<{c:02X}> <{''.join(f'{u:04X}' for u in _utf16(t))}>" for c, t in HOSTILE.items()]
        pairs.append("<4B> <D800>")
        pairs.append("<20> <0020>")
        pairs += [f"<{c:02X}> <{c:04X}>" for c in range(0x61, 0x7B)]
        cmap = writer.add_stream(f"begincmap {len(pairs)} beginbfchar {' '.join(pairs)} endbfchar endcmap")
        self.ref = writer.add(f"<< /Type /Font /Subtype /TrueType /BaseFont /Hostile /FirstChar 32 "
                              f"/LastChar 122 /Widths [{' '.join(['500'] * 91)}] /ToUnicode {cmap} 0 R >>")


def _utf16(text):
    data = text.encode("utf-16-be")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


class Collector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.comments, self.data = [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_comment(self, data):
        self.comments.append(data)

    def handle_data(self, data):
        self.data.append(data)


def test_hostile_text_cannot_break_out(tmp_path):
    w = PdfWriter()
    font = HostileFont(w)
    codes = "".join(f"{c:02X}" for c in HOSTILE) + "4B"
    content = f"BT /F1 12 Tf 72 700 Td <6869 20 {codes} 20 6F6B> Tj ET\n"
    path = tmp_path / "hostile.pdf"
    path.write_bytes(simple_pdf([(content, resources({"F1": font.ref}))], writer=w))
    doc = velko.Document(path)
    text = doc.pages[0].text
    # (Whether a mapped NUL survives line building is the engine's business; the C++ export
    # tests write one into both formats.)
    assert "</script>" in text and "<!--" in text and '"' in text and "\\" in text
    assert not any(0xD800 <= ord(c) <= 0xDFFF for c in text)

    data = validate(doc.to_json())
    assert data["pages"][0]["blocks"][0]["text"] == text
    assert data["pages"][0]["blocks"][0]["lines"][0]["text"] == text

    page = doc.to_html(title=text)
    parser = Collector()
    parser.feed(page)
    parser.close()
    assert parser.comments == []
    assert parser.tags == ["html", "head", "meta", "meta", "title", "style", "body", "section",
                           "div", "p"]
    assert text.replace("\x00", "") in "".join(parser.data).replace("\x00", "")
    assert page.count("</script>") == 0 and page.count("<!--") == 0
