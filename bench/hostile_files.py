#!/usr/bin/env python3
"""Writes small hostile and damaged PDF files that once crashed velko, hung it, took
gigabytes, or lost text a renderer shows, into a folder for bench/hostile.py.

    python bench/hostile_files.py OUT_DIR

Every file is made here, from nothing: the folder can be rebuilt at any time and nothing of
it is committed except the runner's report. Besides PDF files the folder gets a FIFO and
links to /dev/zero and /dev/urandom, which must be refused before anything is read.
"""

from __future__ import annotations

import os
import pathlib
import sys
import zlib

TEXT_LINES = [f"line {i:03d} of the page" for i in range(60)]


def text_content(lines=TEXT_LINES):
    ops = ["BT /F1 10 Tf 14 TL 40 700 Td"]
    for line in lines:
        ops.append(f"({line}) Tj T*")
    ops.append("ET")
    return "\n".join(ops).encode()


class Writer:
    """Objects written as given, a correct cross-reference table at the end."""

    def __init__(self):
        self.objects: dict[int, bytes] = {}
        self.next = 1

    def reserve(self) -> int:
        self.next += 1
        return self.next - 1

    def set(self, n: int, body) -> int:
        self.objects[n] = body if isinstance(body, bytes) else body.encode("latin-1")
        return n

    def add(self, body) -> int:
        n = self.reserve()
        self.set(n, body)
        return n

    def stream(self, data: bytes, entries: str = "", n: int | None = None) -> int:
        n = self.reserve() if n is None else n
        self.set(n, f"<< {entries} /Length {len(data)} >>\nstream\n".encode() + data + b"\nendstream")
        return n

    def build(self, root: int, trailer_extra: str = "") -> bytes:
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for n in sorted(self.objects):
            offsets[n] = len(out)
            out += f"{n} 0 obj\n".encode() + self.objects[n] + b"\nendobj\n"
        xref = len(out)
        out += f"xref\n0 {self.next}\n".encode() + b"0000000000 65535 f \n"
        for n in range(1, self.next):
            out += (f"{offsets[n]:010d} 00000 n \n" if n in offsets else "0000000000 00000 f \n").encode()
        out += (f"trailer\n<< /Size {self.next} /Root {root} 0 R {trailer_extra} >>\n"
                f"startxref\n{xref}\n%%EOF\n").encode()
        return bytes(out)


FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def document(contents: list[bytes], w: Writer | None = None, resources: str | None = None,
             flate: bool = False) -> tuple[Writer, int]:
    """A catalog and one /Pages node over one page per content stream."""
    w = w or Writer()
    catalog, tree = w.reserve(), w.reserve()
    if resources is None:
        resources = f"<< /Font << /F1 {w.add(FONT)} 0 R >> >>"
    kids = []
    for data in contents:
        entries = ""
        if flate:
            data, entries = zlib.compress(data), "/Filter /FlateDecode"
        c = w.stream(data, entries)
        kids.append(w.add(f"<< /Type /Page /Parent {tree} 0 R /MediaBox [0 0 595 842] "
                          f"/Resources {resources} /Contents {c} 0 R >>"))
    w.set(tree, f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
    return w, catalog


def one_page(w: Writer, catalog: int, tree: int, resources: str, contents: str) -> bytes:
    """The whole file: a catalog and a page tree (both reserved by the caller) over one page
    with the /Resources and /Contents given."""
    page = w.add(f"<< /Type /Page /Parent {tree} 0 R /Resources {resources} /Contents {contents} >>")
    w.set(tree, f"<< /Type /Pages /Kids [{page} 0 R] /Count 1 >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
    return w.build(catalog)


def flate_of_repeated(head: bytes, unit: bytes, total: int, layers: int) -> bytes:
    """`head` followed by `unit` repeated to `total` bytes, deflated `layers` times, without
    ever holding the inflated data."""
    z = zlib.compressobj(9)
    parts = [z.compress(head)]
    chunk = unit * ((1 << 20) // len(unit))
    left = total - len(head)
    while left > 0:
        piece = chunk[:left]
        parts.append(z.compress(piece))
        left -= len(piece)
    parts.append(z.flush())
    data = b"".join(parts)
    for _ in range(layers - 1):
        data = zlib.compress(data, 9)
    return data


_BOMBS: dict[int, bytes] = {}


def bomb(total: int) -> tuple[bytes, str]:
    if total not in _BOMBS:
        _BOMBS[total] = flate_of_repeated(text_content(TEXT_LINES[:3]) + b"\n", b" ", total, 2)
    return _BOMBS[total], "/Filter [/FlateDecode /FlateDecode]"


# ---------------------------------------------------------------------------------------


def truncated_flate() -> bytes:
    """A Flate content stream cut in the middle, /Length telling the cut size."""
    data = zlib.compress(text_content())
    cut = data[: len(data) // 2]
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    c = w.stream(cut, "/Filter /FlateDecode")
    font = w.add(FONT)
    return one_page(w, catalog, tree, f"<< /Font << /F1 {font} 0 R >> >>", f"{c} 0 R")


def deep_tree(levels: int) -> bytes:
    """One page under `levels` nested /Pages nodes."""
    w = Writer()
    catalog = w.reserve()
    nodes = [w.reserve() for _ in range(levels)]
    font = w.add(FONT)
    c = w.stream(text_content(TEXT_LINES[:2]))
    page = w.add(f"<< /Type /Page /Parent {nodes[-1]} 0 R /Resources << /Font << /F1 {font} 0 R >> >> "
                 f"/Contents {c} 0 R >>")
    for i, n in enumerate(nodes):
        kid = nodes[i + 1] if i + 1 < levels else page
        parent = f"/Parent {nodes[i - 1]} 0 R" if i else ""
        w.set(n, f"<< /Type /Pages {parent} /Kids [{kid} 0 R] /Count 1 >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {nodes[0]} 0 R >>")
    return w.build(catalog)


def content_bomb() -> bytes:
    """A page whose content inflates (two Flate layers) to 4 GiB of spaces after three lines."""
    data, filters = bomb(4 << 30)
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    font = w.add(FONT)
    c = w.stream(data, filters)
    return one_page(w, catalog, tree, f"<< /Font << /F1 {font} 0 R >> >>", f"{c} 0 R")


def form_bomb() -> bytes:
    """A page painting a form whose content inflates to 4 GiB."""
    data, filters = bomb(4 << 30)
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    font = w.add(FONT)
    form = w.stream(data, f"/Type /XObject /Subtype /Form /BBox [0 0 595 842] {filters}")
    c = w.stream(text_content(TEXT_LINES[:2]) + b"\n/Fm1 Do")
    return one_page(w, catalog, tree, f"<< /Font << /F1 {font} 0 R >> /XObject << /Fm1 {form} 0 R >> >>",
                    f"{c} 0 R")


def font_bombs(fonts: int) -> bytes:
    """Pages whose fonts' ToUnicode maps and programs each inflate to 4 GiB."""
    data, filters = bomb(4 << 30)
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    bomb_stream = w.stream(data, filters)
    names = []
    for i in range(fonts):
        desc = w.add(f"<< /Type /FontDescriptor /FontName /B{i} /FontFile2 {bomb_stream} 0 R >>")
        f = w.add(f"<< /Type /Font /Subtype /TrueType /BaseFont /B{i} /FirstChar 32 /LastChar 126 "
                  f"/Encoding /WinAnsiEncoding /FontDescriptor {desc} 0 R /ToUnicode {bomb_stream} 0 R >>")
        names.append(f"/F{i + 1} {f} 0 R")
    c = w.stream(text_content(TEXT_LINES[:2]))
    return one_page(w, catalog, tree, f"<< /Font << {' '.join(names)} >> >>", f"{c} 0 R")


def contents_repeated(times: int) -> bytes:
    """One content stream listed `times` times in the page's /Contents array."""
    unit = b"BT /F1 10 Tf 40 700 Td (repeated) Tj ET\n"
    data = zlib.compress(unit * (400_000 // len(unit)), 9)
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    font = w.add(FONT)
    c = w.stream(data, "/Filter /FlateDecode")
    refs = " ".join([f"{c} 0 R"] * times)
    return one_page(w, catalog, tree, f"<< /Font << /F1 {font} 0 R >> >>", f"[{refs}]")


def kids_repeated(times: int) -> bytes:
    """/Kids listing the same page `times` times."""
    w = Writer()
    catalog, tree = w.reserve(), w.reserve()
    font = w.add(FONT)
    c = w.stream(text_content(TEXT_LINES[:1]))
    page = w.add(f"<< /Type /Page /Parent {tree} 0 R /Resources << /Font << /F1 {font} 0 R >> >> "
                 f"/Contents {c} 0 R >>")
    w.set(tree, f"<< /Type /Pages /Kids [{' '.join([f'{page} 0 R'] * times)}] /Count {times} >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
    return w.build(catalog)


def with_object_streams(pages: int = 3) -> bytes:
    """A file whose objects sit in an object stream, indexed by a cross-reference stream."""
    # Objects 1.. are: catalog, pages, font, then per page: page, content (content streams
    # stay outside the object stream, as streams must).
    objs: dict[int, bytes] = {}
    streams: dict[int, bytes] = {}
    catalog, tree, font = 1, 2, 3
    kids = []
    n = 4
    for p in range(pages):
        page, content = n, n + 1
        n += 2
        kids.append(page)
        objs[page] = (f"<< /Type /Page /Parent {tree} 0 R /MediaBox [0 0 595 842] "
                      f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {content} 0 R >>").encode()
        data = zlib.compress(text_content([f"page {p + 1} {line}" for line in TEXT_LINES[:5]]))
        streams[content] = f"<< /Length {len(data)} /Filter /FlateDecode >>\nstream\n".encode() + data + b"\nendstream"
    objs[catalog] = f"<< /Type /Catalog /Pages {tree} 0 R >>".encode()
    objs[tree] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>".encode()
    objs[font] = FONT.encode()
    objstm_num, xref_num = n, n + 1
    header, body = [], b""
    for k in sorted(objs):
        header.append(f"{k} {len(body)}")
        body += objs[k] + b"\n"
    head = (" ".join(header) + "\n").encode()
    packed = zlib.compress(head + body)
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for k in sorted(streams):
        offsets[k] = len(out)
        out += f"{k} 0 obj\n".encode() + streams[k] + b"\nendobj\n"
    offsets[objstm_num] = len(out)
    out += (f"{objstm_num} 0 obj\n<< /Type /ObjStm /N {len(objs)} /First {len(head)} "
            f"/Length {len(packed)} /Filter /FlateDecode >>\nstream\n").encode() + packed + b"\nendstream\nendobj\n"
    xref_offset = len(out)
    rows = [bytes([0, 0, 0, 0, 0xFF, 0xFF])]
    index_in = {k: i for i, k in enumerate(sorted(objs))}
    for k in range(1, xref_num + 1):
        if k in index_in:
            rows.append(bytes([2]) + objstm_num.to_bytes(3, "big") + index_in[k].to_bytes(2, "big"))
        elif k == xref_num:
            rows.append(bytes([1]) + xref_offset.to_bytes(3, "big") + b"\0\0")
        else:
            rows.append(bytes([1]) + offsets[k].to_bytes(3, "big") + b"\0\0")
    table = b"".join(rows)
    out += (f"{xref_num} 0 obj\n<< /Type /XRef /Size {xref_num + 1} /W [1 3 2] /Root {catalog} 0 R "
            f"/Length {len(table)} >>\nstream\n").encode() + table + b"\nendstream\nendobj\n"
    out += f"startxref\n{xref_offset}\n%%EOF\n".encode()
    return bytes(out)


def startxref_zero() -> bytes:
    data = with_object_streams()
    i = data.rindex(b"startxref\n")
    return data[: i + 10] + b"0\n%%EOF\n"


def cut_at(fraction: float) -> bytes:
    w, catalog = document([text_content([f"page {p + 1} {line}" for line in TEXT_LINES[:8]])
                           for p in range(10)], flate=True)
    data = w.build(catalog)
    return data[: int(len(data) * fraction)]


def header_number(number: str, generation: str) -> bytes:
    """A two-page file whose second page's content object has an absurd header."""
    w, catalog = document([text_content(["first page"]), text_content(["second page"])])
    data = w.build(catalog)
    # The second page's content stream is object 6 (catalog, pages, font, content, page, ...).
    return data.replace(b"\n6 0 obj\n", f"\n{number} {generation} obj\n".encode(), 1)


def pages_loop() -> bytes:
    """A /Pages node listing its own parent among its kids, beside two real pages."""
    w = Writer()
    catalog, tree, inner = w.reserve(), w.reserve(), w.reserve()
    font = w.add(FONT)
    pages = []
    for p, parent in ((1, tree), (2, inner)):
        c = w.stream(text_content([f"page {p}"]))
        pages.append(w.add(f"<< /Type /Page /Parent {parent} 0 R /Resources << /Font << /F1 {font} 0 R >> >> "
                           f"/Contents {c} 0 R >>"))
    w.set(tree, f"<< /Type /Pages /Kids [{pages[0]} 0 R {inner} 0 R] /Count 2 >>")
    w.set(inner, f"<< /Type /Pages /Parent {tree} 0 R /Kids [{pages[1]} 0 R {tree} 0 R] /Count 1 >>")
    w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
    return w.build(catalog)


def missing_root() -> bytes:
    w, catalog = document([text_content(["no root in the trailer"])])
    return w.build(catalog).replace(f"/Root {catalog} 0 R".encode(), b"", 1)


def make(out: pathlib.Path) -> list[str]:
    out.mkdir(parents=True, exist_ok=True)
    files = {
        "truncated-flate.pdf": truncated_flate,
        "deep-tree-22000.pdf": lambda: deep_tree(22000),
        "content-bomb-4gib.pdf": content_bomb,
        "form-bomb-4gib.pdf": form_bomb,
        "font-bombs-40.pdf": lambda: font_bombs(40),
        "contents-listed-5000.pdf": lambda: contents_repeated(5000),
        "kids-listed-100000.pdf": lambda: kids_repeated(100_000),
        "startxref-zero-xref-stream.pdf": startxref_zero,
        "cut-at-55-percent.pdf": lambda: cut_at(0.55),
        "object-number-2-31.pdf": lambda: header_number(str(2**31), "0"),
        "generation-2-32.pdf": lambda: header_number("6", str(2**32)),
        "pages-loop.pdf": pages_loop,
        "missing-root.pdf": missing_root,
    }
    for name, build in files.items():
        (out / name).write_bytes(build())
    specials = {"fifo-without-writer": None, "dev-zero": "/dev/zero", "dev-urandom": "/dev/urandom"}
    for name, target in specials.items():
        p = out / name
        if p.exists() or p.is_symlink():
            p.unlink()
        if target is None:
            os.mkfifo(p)
        else:
            p.symlink_to(target)
    return sorted([*files, *specials])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name in make(pathlib.Path(sys.argv[1])):
        print(name)
