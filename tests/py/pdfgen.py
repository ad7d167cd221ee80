"""Writes small PDF files for the module's tests, object by object."""

import base64
import zlib


class PdfWriter:
    def __init__(self):
        self.objects = {}
        self.next = 1

    def reserve(self):
        n = self.next
        self.next += 1
        return n

    def set(self, n, body):
        self.objects[n] = body if isinstance(body, bytes) else body.encode("latin-1")

    def add(self, body):
        n = self.reserve()
        self.set(n, body)
        return n

    def add_stream(self, data, entries="", flate=False):
        if isinstance(data, str):
            data = data.encode("latin-1")
        if flate:
            data = zlib.compress(data)
            entries += " /Filter /FlateDecode"
        head = f"<< {entries} /Length {len(data)} >>\nstream\n".encode("latin-1")
        return self.add(head + data + b"\nendstream")

    def build(self, root):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for n in sorted(self.objects):
            offsets[n] = len(out)
            out += f"{n} 0 obj\n".encode() + self.objects[n] + b"\nendobj\n"
        xref = len(out)
        out += f"xref\n0 {self.next}\n".encode() + b"0000000000 65535 f \n"
        for n in range(1, self.next):
            if n in offsets:
                out += f"{offsets[n]:010d} 00000 n \n".encode()
            else:
                out += b"0000000000 00000 f \n"
        out += f"trailer\n<< /Size {self.next} /Root {root} 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
        return bytes(out)


def simple_pdf(pages, writer=None):
    """pages: list of (content, page_entries). Returns the file's bytes."""
    w = writer or PdfWriter()
    catalog, tree = w.reserve(), w.reserve()
    kids = []
    for content, entries in pages:
        c = w.add_stream(content)
        kids.append(w.add(f"<< /Type /Page /Parent {tree} 0 R /Contents {c} 0 R {entries} >>"))
    refs = " ".join(f"{k} 0 R" for k in kids)
    w.set(tree, f"<< /Type /Pages /Kids [{refs}] /Count {len(kids)} >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
    return w.build(catalog)


# --- text, rules and images ----------------------------------------------------------------

ARABIC = (
    "\u0621\u0622\u0623\u0624\u0625\u0626\u0627\u0628\u0629\u062a\u062b\u062c\u062d\u062e"
    "\u062f\u0630\u0631\u0632\u0633\u0634\u0635\u0636\u0637\u0638\u0639\u063a\u0641\u0642"
    "\u0643\u0644\u0645\u0646\u0647\u0648\u0649\u064a\u0660\u0661\u0662\u0663\u0664\u0665"
    "\u0666\u0667\u0668\u0669\u060c\u061f"
)
MARKS = "\u064b\u064c\u064d\u064e\u064f\u0650\u0651\u0652"


class Font:
    """A simple TrueType font whose ToUnicode map gives every printable ASCII code its own
    character and codes from 128 on the Arabic letters, digits and marks above. Glyphs are
    half an em wide; marks have no advance."""

    def __init__(self, writer, extra=""):
        self.codes = {chr(c): c for c in range(32, 127)}
        for i, ch in enumerate(ARABIC + MARKS + extra):
            self.codes[ch] = 128 + i
        assert max(self.codes.values()) < 256
        pairs = " ".join(f"<{code:02X}> <{ord(ch):04X}>" for ch, code in self.codes.items())
        cmap = writer.add_stream(
            f"begincmap {len(self.codes)} beginbfchar {pairs} endbfchar endcmap")
        widths = " ".join(
            "0" if chr_ in MARKS else "500"
            for chr_ in (next((c for c, v in self.codes.items() if v == code), " ")
                         for code in range(32, 256)))
        self.ref = writer.add(
            f"<< /Type /Font /Subtype /TrueType /BaseFont /Fixture /FirstChar 32 "
            f"/LastChar 255 /Widths [{widths}] /ToUnicode {cmap} 0 R >>")

    def hex(self, chars):
        return "<" + "".join(f"{self.codes[c]:02X}" for c in chars) + ">"

    def tj(self, text, rtl):
        """A TJ array painting `text` (given in logical order): right-to-left text is
        painted in visual order, cluster by cluster, each mark centred over its letter and
        painted just before it."""
        clusters = []
        for ch in text:
            if ch in MARKS and clusters:
                clusters[-1] += ch
            else:
                clusters.append(ch)
        if rtl:
            clusters.reverse()
        parts = []
        for cluster in clusters:
            if len(cluster) > 1:
                parts.append(f"-250 {self.hex(cluster[1:])} 250")
            parts.append(self.hex(cluster[0]))
        return "[" + " ".join(parts) + "] TJ"


def text_line(font_name, font, text, x, y, size=12, rtl=None, color=None):
    """Content operators showing one line of text with its start (left end) at x."""
    if rtl is None:
        rtl = any("\u0600" <= c <= "\u06ff" for c in text)
    fill = f"{color[0]} {color[1]} {color[2]} rg " if color else "0 g "
    return f"{fill}BT /{font_name} {size} Tf {x} {y} Td {font.tj(text, rtl)} ET\n"


def ruled_grid(xs, ys, width=0.8):
    """Stroked rules along every column edge and row edge of a grid."""
    ops = [f"{width} w 0 G"]
    for x in xs:
        ops.append(f"{x} {min(ys)} m {x} {max(ys)} l S")
    for y in ys:
        ops.append(f"{min(xs)} {y} m {max(xs)} {y} l S")
    return "\n".join(ops) + "\n"


def image_xobject(writer, width, height, data, colour_space="/DeviceRGB", filters="/FlateDecode",
                  extra=""):
    """An image XObject; with FlateDecode the samples are compressed here."""
    if filters == "/FlateDecode":
        data = zlib.compress(data)
    head = (f"<< /Type /XObject /Subtype /Image /Width {width} /Height {height} "
            f"/ColorSpace {colour_space} /BitsPerComponent 8 /Filter {filters} {extra} "
            f"/Length {len(data)} >>\nstream\n").encode("latin-1")
    return writer.add(head + data + b"\nendstream")


def place_image(name, x, y, w, h):
    return f"q {w} 0 0 {h} {x} {y} cm /{name} Do Q\n"


def resources(fonts=None, images=None):
    """A /Resources entry naming fonts and image XObjects by object number."""
    parts = []
    if fonts:
        parts.append("/Font << " + " ".join(f"/{n} {r} 0 R" for n, r in fonts.items()) + " >>")
    if images:
        parts.append("/XObject << " + " ".join(f"/{n} {r} 0 R" for n, r in images.items()) + " >>")
    return "/Resources << " + " ".join(parts) + " >>"


# A 16x8 progressive JPEG (red left half, blue right half, rows graded in green).
JPEG_16x8 = base64.b64decode(
    "/9j/4AAQSkZJRgABAQEAYABgAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsj"
    "HBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQYHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo"
    "KCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wgARCAAIABADAREAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAA"
    "BAb/xAAVAQEBAAAAAAAAAAAAAAAAAAAGB//aAAwDAQACEAMQAAABUUazNWkP/8QAFhAAAwAAAAAAAAAAAAAAAAAA"
    "AAQU/9oACAEBAAEFApFyRc//xAAZEQABBQAAAAAAAAAAAAAAAAAAAQMUUpH/2gAIAQMBAT8Blv1XCW/VcP/EABkR"
    "AAEFAAAAAAAAAAAAAAAAAAABAxRSkf/aAAgBAgEBPwGS7VcJLtVw/8QAGBAAAgMAAAAAAAAAAAAAAAAAAAEDM5L/"
    "2gAIAQEABj8Cti0i2LSP/8QAFBABAAAAAAAAAAAAAAAAAAAAEP/aAAgBAQABPyEKK//aAAwDAQACAAMAAAAQY//E"
    "ABYRAAMAAAAAAAAAAAAAAAAAAADR8f/aAAgBAwEBPxCmRTI//8QAFhEAAwAAAAAAAAAAAAAAAAAAANHx/9oACAEC"
    "AQE/EKhFQj//xAAWEAADAAAAAAAAAAAAAAAAAAAAwfD/2gAIAQEAAT8QlmSzP//Z"
)

# The sample document's first page, top to bottom.
HEADING = "التقرير السنوي للمؤسسة"
PARAGRAPH = ["تعرض هذه الصفحة نتائج العام", "مع جدول موجز وصورة توضيحية"]
# The table's cells in reading order: column 0 is the rightmost on this right-to-left page.
TABLE = [
    ["البند الرئيسي", "القيمة السنوية"],
    ["إجمالي الإيرادات", "Revenue 1200"],
    ["إجمالي المصروفات", "Expenses 800"],
]
AFTER_TABLE = "وتبين الأرقام نموا مستقرا"
LATIN = "Quarterly figures 2024"
# A 4x2 RGB figure: a row of red, green, blue, white above a row of black, grey, yellow, cyan.
FIGURE_RGB = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255,
                    0, 0, 0, 128, 128, 128, 255, 255, 0, 0, 255, 255])
FIGURE_BOX = (250, 400, 350, 450)  # drawn at 100 x 50 points


def sample_document():
    """Four pages exercising every block kind:

    1. An Arabic page: a 20-point heading, a two-line paragraph, a ruled 3x2 table, another
       paragraph, a figure (PNG-encodable RGB samples) and a Latin line.
    2. A scan: one grey image covering the whole page and no text, so it needs OCR.
    3. A JPEG figure, a CCITT image that is not decoded, an image in the resources that is
       never drawn, and one Arabic line.
    4. An empty page of 595.2756 by 841.8898 points turned by 90 degrees.
    """
    w = PdfWriter()
    font = Font(w)
    fonts = {"F1": font.ref}

    c = text_line("F1", font, HEADING, 280, 780, 20)
    c += text_line("F1", font, PARAGRAPH[0], 320, 740, 12)
    c += text_line("F1", font, PARAGRAPH[1], 320, 724, 12)
    xs, ys = [130, 300, 470], [680, 662, 644, 626]
    c += ruled_grid(xs, ys)
    for r, row in enumerate(TABLE):
        for col, text in enumerate(row):
            left = xs[1] if col == 0 else xs[0]  # column 0 is the right-hand one
            c += text_line("F1", font, text, left + 10, ys[r] - 13, 10)
    c += text_line("F1", font, AFTER_TABLE, 320, 580, 12)
    figure = image_xobject(w, 4, 2, FIGURE_RGB)
    x0, y0, x1, y1 = FIGURE_BOX
    c += place_image("Im0", x0, y0, x1 - x0, y1 - y0)
    c += text_line("F1", font, LATIN, 72, 330, 12)
    page1 = (c, resources(fonts, {"Im0": figure}))

    scan = image_xobject(w, 8, 8, bytes(range(0, 256, 4)), colour_space="/DeviceGray")
    page2 = (place_image("Im0", 0, 0, 595, 842), resources(images={"Im0": scan}))

    jpeg = image_xobject(w, 16, 8, JPEG_16x8, filters="/DCTDecode")
    fax = image_xobject(w, 8, 8, b"\x00" * 8, colour_space="/DeviceGray",
                        filters="/CCITTFaxDecode")
    unused = image_xobject(w, 1, 1, b"\x00\x00\x00")
    c = text_line("F1", font, "صور الصفحة", 300, 760, 12)
    c += place_image("Im1", 100, 500, 160, 80) + place_image("Im2", 300, 500, 80, 80)
    page3 = (c, resources(fonts, {"Im1": jpeg, "Im2": fax, "Im3": unused}))

    page4 = ("", "/MediaBox [0 0 595.2756 841.8898] /Rotate 90")
    return simple_pdf([page1, page2, page3, page4], writer=w)


def tagged_document(text):
    """One page whose only line is marked content 0 of a paragraph in the structure tree."""
    w = PdfWriter()
    font = Font(w)
    catalog, tree, page = w.reserve(), w.reserve(), w.reserve()
    content = w.add_stream("/P <</MCID 0>> BDC " + text_line("F1", font, text, 300, 700) + " EMC")
    element = w.add(f"<< /Type /StructElem /S /P /Pg {page} 0 R /K 0 >>")
    root = w.add(f"<< /Type /StructTreeRoot /K [{element} 0 R] >>")
    w.set(page, f"<< /Type /Page /Parent {tree} 0 R /Contents {content} 0 R /StructParents 0 "
                f"{resources({'F1': font.ref})} >>")
    w.set(tree, f"<< /Type /Pages /Kids [{page} 0 R] /Count 1 >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R /StructTreeRoot {root} 0 R "
                   f"/MarkInfo << /Marked true >> >>")
    return w.build(catalog)
