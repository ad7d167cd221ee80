#!/usr/bin/env python3
"""Hostile and damaged content streams, forms and fonts: time, memory and text recovered.

Writes one small PDF per case into a folder, then reads each one in a fresh process with
velko and with PyMuPDF (the renderer whose text a reader expects), under a time limit and
an address-space cap, and reports seconds, peak resident memory, the outcome and how many
of the case's marker words came out.

    python bench/interp_hostile.py [--out DIR] [--tools velko,pymupdf] [--only NAME,...]
                                   [--timeout S] [--memory-mb MB] [--report FILE]

Run it with the build's module first on the path (PYTHONPATH=build/release/python).
"""

from __future__ import annotations

import argparse
import json
import os
import selectors
import pathlib
import resource
import subprocess
import sys
import time
import zlib

from hostile_files import Writer as FileWriter

HELVETICA = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


class Writer(FileWriter):
    """The reproducers' writer: text streams, optionally deflated, and whole page lists."""

    def stream(self, data, entries: str = "", flate: bool = False, n: int | None = None) -> int:
        if isinstance(data, str):
            data = data.encode("latin-1")
        if flate:
            data = zlib.compress(data, 9)
            entries += " /Filter /FlateDecode"
        return super().stream(data, entries, n)

    def pages(self, specs, flate: bool = False) -> bytes:
        """specs: list of (content, page entries). Returns the whole file."""
        catalog, tree = self.reserve(), self.reserve()
        kids = []
        for content, entries in specs:
            c = self.stream(content, flate=flate)
            kids.append(self.add(f"<< /Type /Page /Parent {tree} 0 R /MediaBox [0 0 612 792] "
                                 f"/Contents {c} 0 R {entries} >>"))
        self.set(tree, f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] "
                       f"/Count {len(kids)} >>")
        self.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
        return self.build(catalog)


def form(w: Writer, content, resources: str | None = None, n: int | None = None) -> int:
    res = f"/Resources {resources} " if resources is not None else ""
    return w.stream(content, f"/Type /XObject /Subtype /Form /BBox [0 0 612 792] {res}", n=n)


def text(word: str, y: int = 700) -> str:
    return f"BT /F1 12 Tf 72 {y} Td ({word}) Tj ET\n"


# ---------------------------------------------------------------------------------------
# Cases: name -> (builder, marker words a renderer shows)

def tokenizer_defects():
    """One page per defect; the words before and after the defect must both survive where a
    renderer shows them."""
    font = f"/Resources << /Font << /F1 {HELVETICA} >> >>"
    defects = {
        "bracket": "]", "paren": ")", "brace": "} {", "angle": ">", "dict-close": ">>",
        "hex-digit": "<41G42> Tj",
        "array-op": "BT /F1 12 Tf 72 650 Td [(gamma) -250 (delta) TJ ET",
        "dict-op": "/P << /MCID 0 BDC EMC",
    }
    specs = []
    for i, (name, bad) in enumerate(defects.items()):
        specs.append((text(f"alpha{i}", 700) + bad + "\n" + text(f"omega{i}", 600), font))
    # Things left open at the end: everything before them stays.
    for i, tail in enumerate(["(open string", "[ (open array", "<< /open /dict", "<4142"]):
        specs.append((text(f"before{i}") + tail, font))
    # An inline image without EI whose dimensions give its length: the text after it stays.
    specs.append((text("imgbefore") + "BI /W 4 /H 1 /BPC 8 /CS /G ID \x01\x02\x03\x04\n"
                  + text("imgafter", 600), font))
    words = [f"alpha{i}" for i in range(len(defects))] + [f"omega{i}" for i in range(len(defects))]
    words += [f"before{i}" for i in range(4)] + ["imgbefore", "imgafter"]
    return Writer().pages(specs), words


def shared_forms():
    """Forms a renderer draws that a page-wide visited set hid."""
    w = Writer()
    # (a) Fm1 is reachable from the page and, first in name order, through Fm0, which shares
    # the page's resources; the page itself draws only /Fm1.
    f1 = w.reserve()
    inner = form(w, text("sharedform"))
    fm0 = form(w, "/Fm1 Do")
    res_a = w.add(f"<< /Font << /F1 {HELVETICA} >> /XObject << /Fm0 {fm0} 0 R /Fm1 {inner} 0 R >> >>")
    # (b) the same object under two names; the page draws the second name.
    twice = form(w, text("twonames", 650))
    # (c) a form without resources, inside a form whose resources lack the font.
    leaf = form(w, text("inherited", 600))
    middle = form(w, "/Leaf Do", resources=f"<< /XObject << /Leaf {leaf} 0 R >> >>")
    w.set(f1, HELVETICA)
    specs = [
        ("/Fm1 Do", f"/Resources {res_a} 0 R"),
        ("/B Do", f"/Resources << /Font << /F1 {f1} 0 R >> /XObject << /A {twice} 0 R /B {twice} 0 R >> >>"),
        ("/Mid Do", f"/Resources << /Font << /F1 {f1} 0 R >> /XObject << /Mid {middle} 0 R >> >>"),
    ]
    return w.pages(specs), ["sharedform", "twonames", "inherited"]


def inline_images():
    """Inline images whose EI the old scan missed or mistook."""
    font = f"/Resources << /Font << /F1 {HELVETICA} >> >>"
    flate_data = zlib.compress(bytes(range(256)) * 4)
    # Text right after the image holds Latin-1 bytes (a renderer shows them); a second
    # image follows, so a scan that skips the real EI swallows the text.
    latin = (b"q BI /W 32 /H 32 /BPC 8 /CS /G /F /Fl ID " + flate_data + b"\nEI Q\n"
             b"BT /F1 12 Tf 72 700 Td (caf\xe9 na\xefve) Tj ET\n"
             b"q BI /W 32 /H 32 /BPC 8 /CS /G /F /Fl ID " + flate_data + b"\nEI Q\n"
             + text("latinafter", 600).encode())
    # ASCIIHex data ending in >EI with no white space.
    hexed = text("hexbefore") + "q BI /W 2 /H 1 /BPC 8 /CS /G /F /AHx ID 0A0B>EI Q\n" + text("hexafter", 600)
    return Writer().pages([(latin, font), (hexed, font)]), ["caf\u00e9", "latinafter", "hexbefore", "hexafter"]


def type3_matrix():
    """A Type 3 font whose glyph space is 1/100 of text space: widths of 50 are half an em.
    Each letter is placed by its own Tm, half an em apart, as producers that position every
    glyph do; advances read as thousandths make every letter a tenth as wide as its place."""
    w = Writer()
    word = "Hello world"
    codes = sorted(set(word))
    procs, diffs = [], []
    for c in codes:
        name = "space" if c == " " else c
        p = w.stream("50 0 0 0 40 70 d1 0 0 40 70 re f" if c != " " else "50 0 d0")
        procs.append(f"/{name} {p} 0 R")
        diffs.append(f"{ord(c)} /{name}")
    first, last = ord(min(codes)), ord(max(codes))
    widths = " ".join("50" if chr(k) in codes else "0" for k in range(first, last + 1))
    font = w.add(f"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 50 70] "
                 f"/FontMatrix [0.01 0 0 0.01 0 0] /CharProcs << {' '.join(procs)} >> "
                 f"/Encoding << /Type /Encoding /Differences [{' '.join(diffs)}] >> "
                 f"/FirstChar {first} /LastChar {last} /Widths [{widths}] >>")
    shows = "".join(f"1 0 0 1 {72 + 10 * i} 700 Tm ({c}) Tj " for i, c in enumerate(word))
    spec = (f"BT /T3 20 Tf {shows}ET", f"/Resources << /Font << /T3 {font} 0 R >> >>")
    return w.pages([spec]), ["Hello", "world"]


def inline_quadratic(count: int = 40000):
    """Many inline images, each EI followed by bytes that are not content."""
    font = f"/Resources << /Font << /F1 {HELVETICA} >> >>"
    body = b"BI /W 1 /H 1 /F /Fl ID x\nEI \x80\n" * count
    content = text("quadbefore").encode() + body + text("quadafter", 600).encode()
    return Writer().pages([(content, font)], flate=True), ["quadbefore"]


def form_amplification(repeat: int = 20, levels: int = 4):
    """Forms painting the next level `repeat` times; the last shows a long string."""
    w = Writer()
    f1 = w.add(HELVETICA)
    nxt = form(w, "BT /F1 1 Tf (" + "x" * 200 + ") Tj ET", f"<< /Font << /F1 {f1} 0 R >> >>")
    for _ in range(levels):
        nxt = form(w, "/X Do " * repeat, f"<< /XObject << /X {nxt} 0 R >> >>")
    spec = (text("amplified") + "/X Do", f"/Resources << /Font << /F1 {f1} 0 R >> /XObject << /X {nxt} 0 R >> >>")
    return w.pages([spec]), ["amplified"]


def to_unicode_ranges(ranges: int = 60000, pages: int = 20, glyphs: int = 2000):
    """A composite font whose ToUnicode map has tens of thousands of single-code ranges."""
    w = Writer()
    body = ["/CIDInit /ProcSet findresource begin 12 dict begin begincmap"]
    for start in range(0, ranges, 100):
        chunk = [f"<{c + 1:04X}> <{c + 1:04X}> <{0x0627 + c % 20:04X}>" for c in range(start, min(start + 100, ranges))]
        body.append(f"{len(chunk)} beginbfrange\n" + "\n".join(chunk) + "\nendbfrange")
    body.append("endcmap CMapName currentdict /CMap defineresource pop end end")
    tu = w.stream("\n".join(body), flate=True)
    desc = w.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo "
                 "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>")
    font = w.add(f"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
                 f"/DescendantFonts [{desc} 0 R] /ToUnicode {tu} 0 R >>")
    show = "".join(f"{(k * 2654435761) % ranges + 1:04X}" for k in range(glyphs))
    spec = (f"BT /F0 10 Tf 72 700 Td <{show}> Tj ET\n" + text("rangesdone", 600),
            f"/Resources << /Font << /F0 {font} 0 R /F1 {w.add(HELVETICA)} 0 R >> >>")
    return w.pages([spec] * pages, flate=True), ["rangesdone"]


def truetype_program(tables: int = 4000, segments: int = 3000) -> bytes:
    """A TrueType program with a long table directory (the tables that matter last) and a
    symbol character map of many one-code segments."""
    import struct
    seg_x2 = 2 * segments
    ends = [0x1000 + 2 * i for i in range(segments - 1)] + [0xFFFF]
    starts = ends[:-1] + [0xFFFF]
    st = struct.pack(">HHHHHHH", 4, 0, 0, seg_x2, 0, 0, 0)
    st += b"".join(struct.pack(">H", e) for e in ends) + b"\0\0"
    st += b"".join(struct.pack(">H", s) for s in starts)
    st += b"".join(struct.pack(">h", 1) for _ in range(segments))
    st += b"\0\0" * segments
    st = st[:2] + struct.pack(">H", len(st)) + st[4:]
    cmap = struct.pack(">HHHHI", 0, 1, 3, 0, 12) + st
    head = bytearray(54)
    head[18:20] = struct.pack(">H", 1000)
    head[50:52] = struct.pack(">H", 0)
    loca = struct.pack(">HH", 0, 0) * 2
    glyf = b""
    real = [(b"cmap", cmap), (b"head", bytes(head)), (b"loca", loca), (b"glyf", glyf)]
    n = tables
    dir_len = 12 + 16 * n
    data = bytearray(struct.pack(">IHHHH", 0x00010000, n, 0, 0, 0))
    offset = dir_len
    blobs = b""
    entries = []
    for tag, blob in real:
        entries.append((tag, offset, len(blob)))
        blobs += blob
        offset += len(blob)
    filler = [(b"zz%02d" % (k % 100), 0, 0) for k in range(n - len(real))]
    for tag, off, ln in filler + entries:
        data += tag[:4] + struct.pack(">III", 0, off, ln)
    return bytes(data) + blobs


def kashida_fonts(fonts: int = 40, pages: int = 20):
    """Simple TrueType fonts without any route to Unicode, each embedding the program above:
    every code is a kashida candidate, so every code's glyph is looked up in the program."""
    w = Writer()
    prog = w.stream(truetype_program(), flate=True)
    desc = w.add(f"<< /Type /FontDescriptor /FontName /K /Flags 4 /FontFile2 {prog} 0 R >>")
    names = []
    for k in range(fonts):
        names.append(f"/K{k} {w.add(f'<< /Type /Font /Subtype /TrueType /BaseFont /K /FontDescriptor {desc} 0 R >>')} 0 R")
    res = w.add(f"<< /Font << {' '.join(names)} /F1 {w.add(HELVETICA)} 0 R >> >>")
    # The page's fonts are all built whether or not they show anything.
    spec = (text("kashidadone", 100), f"/Resources {res} 0 R")
    return w.pages([spec] * pages, flate=True), ["kashidadone"]


def many_operators(count: int = 3_000_000):
    font = f"/Resources << /Font << /F1 {HELVETICA} >> >>"
    content = text("opsbefore") + "1 0 0 1 0 0 cm\n" * count + text("opsafter", 600)
    return Writer().pages([(content, font)], flate=True), ["opsbefore", "opsafter"]


CASES = {
    "tokenizer-defects": tokenizer_defects,
    "shared-forms": shared_forms,
    "inline-images": inline_images,
    "type3-matrix": type3_matrix,
    "inline-quadratic": inline_quadratic,
    "form-amplification-20": lambda: form_amplification(20),
    "form-amplification-100": lambda: form_amplification(100),
    "tounicode-60000-ranges": to_unicode_ranges,
    "kashida-40-fonts": kashida_fonts,
    "cm-3-million": lambda: many_operators(3_000_000),
    "cm-5-million": lambda: many_operators(5_000_000),
}

# ---------------------------------------------------------------------------------------
# Measuring

CHILD = r"""
import json, resource, sys, time
tool, path = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
try:
    if tool == "velko":
        import velko
        text = velko.extract_text(path)
    else:
        import pymupdf
        with pymupdf.open(path) as doc:
            text = "\n".join(page.get_text() for page in doc)
    outcome = "ok"
except BaseException as e:
    text, outcome = "", f"{type(e).__name__}: {str(e)[:80]}"
secs = time.perf_counter() - t0
print(json.dumps({"seconds": secs, "outcome": outcome, "text": text}))
"""


def limit(memory_mb: int):
    def apply():
        cap = memory_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    return apply


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="/tmp/velko-interp-hostile")
    ap.add_argument("--tools", default="velko,pymupdf")
    ap.add_argument("--only", default="")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--memory-mb", type=int, default=4096)
    ap.add_argument("--report")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    only = {n for n in args.only.split(",") if n}
    lines = ["| case | file KB | tool | seconds | peak MB | outcome | words found |", "|---|---|---|---|---|---|---|"]
    for name, build in CASES.items():
        if only and name not in only:
            continue
        data, words = build()
        path = out / f"{name}.pdf"
        path.write_bytes(data)
        for tool in args.tools.split(","):
            row = measure_isolated(tool, path, words, args.timeout, args.memory_mb)
            peak = f"{row['rss_mb']:.0f}" if row.get("rss_mb") is not None else "-"
            lines.append(f"| {name} | {len(data) / 1024:.1f} | {tool} | {row['seconds']:.2f} | {peak} | "
                         f"{row['outcome']} | {row['found']}/{len(words)} |")
            print(lines[-1], flush=True)
    if args.report:
        pathlib.Path(args.report).write_text("\n".join(lines) + "\n")
    return 0


def measure_isolated(tool: str, path: pathlib.Path, words, timeout: float, memory_mb: int) -> dict:
    """One fresh process per file and tool; its own peak RSS from wait4."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, tool, str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, preexec_fn=limit(memory_mb))
    chunks = []
    deadline = t0 + timeout
    outcome = None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    while True:
        left = deadline - time.perf_counter()
        if left <= 0:
            proc.kill()
            outcome = "timeout"
            break
        if sel.select(timeout=min(left, 0.5)):
            chunk = os.read(proc.stdout.fileno(), 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    _, status, usage = os.wait4(proc.pid, 0)
    secs = time.perf_counter() - t0
    row = {"seconds": secs, "rss_mb": usage.ru_maxrss / 1024, "found": 0}
    if outcome:
        row["outcome"] = outcome
        return row
    try:
        r = json.loads(b"".join(chunks).decode("utf-8", "replace").strip().splitlines()[-1])
    except (ValueError, IndexError):
        row["outcome"] = f"crash (status {status})"
        return row
    row["seconds"] = r["seconds"]
    row["outcome"] = r["outcome"]
    row["found"] = sum(1 for wd in words if wd in r["text"])
    return row


if __name__ == "__main__":
    sys.exit(main())
