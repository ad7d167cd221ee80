#!/usr/bin/env python3
"""Accuracy and speed of velko against the general PDF tools people use today.

For every PDF of a corpus folder that has a ground truth (NAME.txt, or NAME.expected.txt
with pages separated by form feeds), extract the text with velko and with each installed
peer (PyMuPDF, pypdfium2, pypdf, poppler's pdftotext, pdfminer.six), normalise both sides
the same way, and report per document and per producer the character error rate (edit
distance / ground-truth length) and the word-bag F1, plus pages per second. It also reads
every page's verdict from a velko.Document and compares the pages velko flags as needing
OCR, and the pages it does not call `ok`, with the corpus metadata; with
`bench_table_cells` built, it scores the tables velko finds against the tables the metadata
lists (cells, rows and columns, CER beside the peers, grids found on documents without
tables, speed on documents without tables).

    python bench/accuracy.py [--corpus DIR] [--out bench/results/accuracy.md]

Documents without NAME.json metadata (the public corpus) are grouped by the producer their
PDF names and judged unless listed in PUBLIC_BROKEN.

Peers are benchmark-only dependencies: pip install -r bench/requirements.txt
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time
import unicodedata

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Documents judged for text accuracy: an intact text layer in these categories.
JUDGED_CATEGORIES = {"prose", "mixed", "vocalised", "headings", "two-column", "persian-urdu"}
BROKEN_TAGS = {"garbled-text-layer", "bad-tounicode", "outlined-text", "legacy-font"}
# Public documents whose text layer the corpus README describes as broken: their ToUnicode
# maps one glyph to a whole word and others to empty strings.
PUBLIC_BROKEN = {
    "pysamples__habibi": "bad-tounicode",
    "pysamples__habibi-oneline-cmap": "bad-tounicode",
    "pysamples__habibi-rotated": "bad-tounicode",
}

BIDI_CONTROLS = dict.fromkeys(
    [0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A), 0xFEFF]
)
ARABIC_LETTER = r"[\u0620-\u063F\u0641-\u064A\u066E-\u06D3\u06D5\u06FA-\u06FF\u0750-\u077F]"
TATWEEL_INSIDE = re.compile(f"(?<={ARABIC_LETTER})\u0640+(?={ARABIC_LETTER})")
WHITE = re.compile(r"\s+")


def normalise(text: str) -> str:
    """The same normalisation on both sides: NFKC, bidi controls and BOM removed, elongation
    between two Arabic letters removed (the corpus keeps typed tatweel), white space runs
    turned into one space."""
    text = unicodedata.normalize("NFKC", text).translate(BIDI_CONTROLS)
    text = TATWEEL_INSIDE.sub("", text)
    return WHITE.sub(" ", text).strip()


def edit_distance(a: str, b: str) -> int:
    try:
        from rapidfuzz.distance import Levenshtein

        return Levenshtein.distance(a, b)
    except ImportError:  # slow fallback, fine for small corpora
        prev = list(range(len(b) + 1))
        for i, ca in enumerate(a, 1):
            cur = [i]
            for j, cb in enumerate(b, 1):
                cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
            prev = cur
        return prev[-1]


def word_f1(pred: str, truth: str) -> float:
    p, t = collections.Counter(pred.split()), collections.Counter(truth.split())
    common = sum((p & t).values())
    if not p or not t:
        return 1.0 if p == t else 0.0
    precision, recall = common / sum(p.values()), common / sum(t.values())
    return 0.0 if common == 0 else 2 * precision * recall / (precision + recall)


# --- extractors -------------------------------------------------------------------------


def tool_velko():
    import velko

    return velko.extract_text


def tool_pymupdf():
    import pymupdf as fitz

    def run(path):
        with fitz.open(path) as doc:
            return "\n".join(page.get_text() for page in doc)

    return run


def tool_pypdfium2():
    import pypdfium2 as pdfium

    def run(path):
        doc = pdfium.PdfDocument(path)
        try:
            return "\n".join(doc[i].get_textpage().get_text_range() for i in range(len(doc)))
        finally:
            doc.close()

    return run


def tool_pdfminer():
    from pdfminer.high_level import extract_text

    return extract_text


def tool_pypdf():
    from pypdf import PdfReader

    def run(path):
        return "\n".join(page.extract_text() or "" for page in PdfReader(path).pages)

    return run


def tool_pdftotext():
    try:  # the PyPI binding of poppler
        import pdftotext

        def run_binding(path):
            with open(path, "rb") as f:
                return "\n".join(pdftotext.PDF(f))

        return run_binding
    except ImportError:
        pass
    exe = shutil.which("pdftotext")
    if not exe:
        raise ImportError("pdftotext not installed")

    def run(path):
        return subprocess.run(
            [exe, "-enc", "UTF-8", str(path), "-"], capture_output=True, check=False
        ).stdout.decode("utf-8", "replace")

    return run


def tool_version(name: str) -> str:
    """The version of a tool as installed, for the report."""
    from importlib import metadata

    if name == "velko":
        import velko

        return "from " + str(pathlib.Path(velko.__file__).parent)
    dist = {"pymupdf": "pymupdf", "pypdfium2": "pypdfium2", "pdfminer": "pdfminer.six",
            "pypdf": "pypdf", "pdftotext": "pdftotext"}.get(name, name)
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        pass
    if name == "pdftotext" and shutil.which("pdftotext"):
        out = subprocess.run(["pdftotext", "-v"], capture_output=True, text=True)
        return "poppler " + (out.stderr.split()[2] if out.stderr else "?")
    return "?"


TOOLS = {
    "velko": tool_velko,
    "pymupdf": tool_pymupdf,
    "pypdfium2": tool_pypdfium2,
    "pdfminer": tool_pdfminer,
    "pypdf": tool_pypdf,
    "pdftotext": tool_pdftotext,
}


def producer_key(meta: dict) -> str:
    p = meta.get("producer", "?")
    for key in ("LibreOffice", "Chromium", "XeLaTeX", "pango", "Ghostscript", "pdfLaTeX",
                "ocrmypdf", "img2pdf", "pdftoppm", "Word", "iText", "Acrobat", "WeasyPrint",
                "pdfcpu", "Skia", "pypdf", "Apple"):
        if key.lower() in p.lower():
            return key
    return p.split()[0] if p else "?"


def judged(meta: dict) -> bool:
    if "public" in meta:
        return meta["public"] is None
    cats = set(meta.get("category", []))
    return bool(cats & JUDGED_CATEGORIES) and not (cats & BROKEN_TAGS) and not meta.get(
        "needs_ocr_pages"
    )


def public_meta(pdf: pathlib.Path) -> dict:
    """Metadata for a document that comes without any: its producer as the PDF names it,
    its page count, and whether its text layer is known to be broken."""
    producer, pages = "?", 1
    try:
        from pypdf import PdfReader

        reader = PdfReader(pdf)
        info = reader.metadata or {}
        producer = str(info.get("/Producer") or info.get("/Creator") or "?")
        pages = len(reader.pages)
    except Exception:  # noqa: BLE001 - a file pypdf cannot read keeps the defaults
        pass
    if producer == "?" and "__" in pdf.stem:
        producer = pdf.stem.split("__")[0]
    return {"producer": producer, "pages": pages, "public": PUBLIC_BROKEN.get(pdf.stem),
            "category": [PUBLIC_BROKEN[pdf.stem]] if pdf.stem in PUBLIC_BROKEN else []}


def page_verdicts(path: pathlib.Path):
    """Every page's verdict and confidence, from a velko.Document; None if it fails."""
    import velko

    try:
        doc = velko.Document(path)
    except Exception as e:  # noqa: BLE001 - a failure is reported and the file skipped
        print(f"velko failed on {path.name}: {e}", file=sys.stderr)
        return None
    return {"pages": len(doc), "needs_ocr": doc.pages_needing_ocr,
            "verdicts": [(p.verdict, p.confidence) for p in doc]}


# --- tables ---------------------------------------------------------------------------


def found_tables(path: pathlib.Path, program: pathlib.Path) -> dict[int, list[list[list[str]]]]:
    """Page number -> the tables velko finds there, each a list of rows of cell texts."""
    out = subprocess.run([str(program), str(path)], capture_output=True, text=True)
    if out.returncode != 0:
        return {}
    found = json.loads(out.stdout)
    return {p["page"]: [t["rows"] for t in p["tables"]] for p in found["pages"]}


def cells_right(expected: list[list[str]], found: list[list[str]]) -> int:
    """Cells of the expected table whose text, normalised as the text score normalises,
    equals the found cell at the same row and column (column 0 is the first in reading
    order)."""
    right = 0
    for r, row in enumerate(expected):
        for c, cell in enumerate(row):
            if r < len(found) and c < len(found[r]) and normalise(found[r][c]) == normalise(cell):
                right += 1
    return right


def shape(rows: list[list[str]]) -> tuple[int, int]:
    return len(rows), max((len(r) for r in rows), default=0)


def match_tables(meta: dict, found: dict[int, list]) -> tuple[list[dict], int]:
    """Pairs each expected table with the unused found table of its page that gets the most
    cells right; returns one record per expected table and the number of found tables left
    over (grids where the metadata lists none)."""
    used = collections.defaultdict(set)
    records = []
    for table in meta.get("tables", []):
        page, want = table.get("page", 1), table["rows"]
        best, best_right = None, -1
        for i, got in enumerate(found.get(page, [])):
            if i in used[page]:
                continue
            right = cells_right(want, got)
            if right > best_right:
                best, best_right = i, right
        got = found.get(page, [])[best] if best is not None else []
        if best is not None:
            used[page].add(best)
        records.append({
            "ruled": bool(table.get("ruled")),
            "cells": sum(len(r) for r in want),
            "right": max(best_right, 0),
            "expected_shape": shape(want),
            "found_shape": shape(got) if best is not None else None,
        })
    extra = sum(len(ts) for ts in found.values()) - sum(len(u) for u in used.values())
    return records, extra


def public_cells(folder: pathlib.Path, program: pathlib.Path) -> list[str]:
    """For public files with asserted cells (their own row and column conventions), how many
    asserted cell texts velko gives as one whole cell of a table."""
    lines = []
    for tsv in sorted(folder.glob("*.expected-cells.tsv")):
        pdf = folder / (tsv.name[: -len(".expected-cells.tsv")] + ".pdf")
        if not pdf.exists():
            continue
        want = [ln.split("\t")[2] for ln in tsv.read_text(encoding="utf-8").splitlines()[1:] if ln]
        tables = [t for ts in found_tables(pdf, program).values() for t in ts]
        have = {normalise(c) for t in tables for row in t for c in row}
        hit = sum(1 for w in want if normalise(w) in have)
        shapes = ", ".join(f"{r}x{c}" for r, c in (shape(t) for t in tables)) or "none"
        lines.append(f"| {pdf.stem} | {len(want)} | {hit} | {shapes} |")
    return lines


def table_report(docs, rows, names, doc_seconds, repeat, program, public) -> list[str]:
    out = ["\n## Tables\n"]
    out.append("Cells right = cells whose text, normalised as for the CER, equals the metadata's "
               "cell at the same row and column (column 0 first in reading order). Pages "
               "whose ToUnicode is wrong (`bad-tounicode`) are judged on the table's shape "
               "(rows and columns) only. A grid on a document whose metadata lists no table is "
               "a false positive.\n")
    peers = [n for n in names if n != "velko"]
    per_doc, false_pos = [], []
    for pdf, _, m in docs:
        found = found_tables(pdf, program)
        records, extra = match_tables(m, found)
        if extra:
            false_pos.append((pdf.stem, extra))
        if records:
            per_doc.append((pdf.stem, m, records))

    by_producer = collections.defaultdict(list)
    for name, m, records in per_doc:
        by_producer[producer_key(m)].append((name, m, records))
    out.append("### Summary per producer\n")
    out.append("| producer | documents | cells right | tables of the right shape | velko CER "
               "| best peer CER | at or below every peer |")
    out.append("|---|---|---|---|---|---|---|")
    for producer in sorted(by_producer) + ["all"]:
        members = per_doc if producer == "all" else by_producer[producer]
        text_judged = [(n, m, r) for n, m, r in members
                       if "bad-tounicode" not in m.get("category", [])]
        cells = sum(t["cells"] for _, _, rs in text_judged for t in rs)
        right = sum(t["right"] for _, _, rs in text_judged for t in rs)
        tables = [t for _, _, rs in members for t in rs]
        shaped = sum(1 for t in tables if t["found_shape"] == t["expected_shape"])
        cer = statistics.mean(rows[n]["velko"][0] for n, _, _ in text_judged) if text_judged else None
        best = (statistics.mean(min(rows[n][p][0] for p in peers) for n, _, _ in text_judged)
                if text_judged and peers else None)
        below = sum(1 for n, _, _ in text_judged
                    if peers and all(rows[n]["velko"][0] <= rows[n][p][0] for p in peers))
        out.append(
            f"| {producer} | {len(members)} | "
            + (f"{right}/{cells} ({100 * right / cells:.1f}%)" if cells else "n/a (shape only)")
            + f" | {shaped}/{len(tables)} | "
            + (f"{100 * cer:.2f}%" if cer is not None else "n/a") + " | "
            + (f"{100 * best:.2f}%" if best is not None else "n/a") + " | "
            + f"{below}/{len(text_judged)} |")

    out.append("\n### Per table document\n")
    out.append("| document | producer | kind | cells right | rows found/expected | columns "
               "found/expected | velko CER | best peer CER | judged on |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for name, m, records in per_doc:
        shape_only = "bad-tounicode" in m.get("category", [])
        best_peer = min(peers, key=lambda p: rows[name][p][0]) if peers else None
        for t in records:
            fr, fc = t["found_shape"] or ("-", "-")
            er, ec = t["expected_shape"]
            out.append(
                f"| {name} | {producer_key(m)} | {'ruled' if t['ruled'] else 'borderless'} | "
                f"{t['right']}/{t['cells']} | {fr}/{er} | {fc}/{ec} | "
                f"{100 * rows[name]['velko'][0]:.2f}% | "
                + (f"{100 * rows[name][best_peer][0]:.2f}% ({best_peer})" if best_peer else "n/a")
                + f" | {'shape' if shape_only else 'cells and CER'} |")

    out.append("\n### Grids on documents without tables (false positives)\n")
    if false_pos:
        for name, n in false_pos:
            out.append(f"- {name}: {n} table(s) the metadata does not list")
    else:
        out.append("None: no table was found on any document whose metadata lists none.")

    out.append("\n### Speed on documents without tables\n")
    plain = [pdf.stem for pdf, _, m in docs if not m.get("tables")]
    pages = sum(int(m.get("pages", 1)) for pdf, _, m in docs if not m.get("tables"))
    out.append(f"{len(plain)} documents, {pages} pages, {repeat} timed pass(es); a shared machine, "
               "so compare the ratio, not the pages per second, across runs.\n")
    out.append("| tool | pages/s | ratio to velko |")
    out.append("|---|---|---|")
    rate = {n: pages * repeat / max(sum(doc_seconds[n][d] for d in plain), 1e-9) for n in names}
    for n in names:
        out.append(f"| {n} | {rate[n]:.1f} | {rate[n] / rate['velko']:.2f} |" if "velko" in rate
                   else f"| {n} | {rate[n]:.1f} | n/a |")

    if public.is_dir():
        lines = public_cells(public, program)
        if lines:
            out.append("\n### Public files with asserted cells\n")
            out.append("Their row and column numbering is their own; counted here: asserted "
                       "cell texts that velko gives as one whole cell.\n")
            out.append("| file | asserted cells | found as a whole cell | tables found (rows x columns) |")
            out.append("|---|---|---|---|")
            out.extend(lines)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--repeat", type=int, default=1, help="timed passes over the corpus per tool")
    ap.add_argument("--out", help="write the markdown report here as well")
    ap.add_argument("--json", help="write per-document figures as JSON here")
    ap.add_argument("--table-program",
                    default=str(ROOT / "build" / "release" / "bench" / "bench_table_cells"))
    ap.add_argument("--public", default=str(ROOT.parent / "shared" / "corpus" / "public"),
                    help="folder with NAME.expected-cells.tsv files, for the table report")
    args = ap.parse_args()

    corpus = pathlib.Path(args.corpus)
    docs = []
    for pdf in sorted(corpus.glob("*.pdf")):
        txt, meta = pdf.with_suffix(".txt"), pdf.with_suffix(".json")
        if not txt.exists():
            txt = pdf.with_suffix(".expected.txt")
        if not txt.exists():
            continue
        m = json.loads(meta.read_text()) if meta.exists() else public_meta(pdf)
        docs.append((pdf, normalise(txt.read_text(encoding="utf-8")), m))
    if not docs:
        print(f"no documents with ground truth in {corpus}", file=sys.stderr)
        return 1

    tools = {}
    for name in args.tools.split(","):
        try:
            tools[name] = TOOLS[name]()
        except ImportError as e:
            print(f"skipping {name}: {e}", file=sys.stderr)

    rows = {}  # doc name -> tool -> (cer, f1)
    speed = {}
    doc_seconds = collections.defaultdict(lambda: collections.defaultdict(float))
    total_pages = sum(int(m.get("pages", 1)) for _, _, m in docs)
    for name, run in tools.items():
        elapsed = 0.0
        for rep in range(args.repeat):
            for pdf, truth, _ in docs:
                t0 = time.perf_counter()
                try:
                    text = run(pdf)
                except Exception as e:  # a peer crashing on a file scores as empty output
                    print(f"{name} failed on {pdf.name}: {e}", file=sys.stderr)
                    text = ""
                elapsed += time.perf_counter() - t0
                doc_seconds[name][pdf.stem] += time.perf_counter() - t0
                if rep == 0:
                    pred = normalise(text)
                    cer = edit_distance(pred, truth) / max(len(truth), 1)
                    rows.setdefault(pdf.stem, {})[name] = (cer, word_f1(pred, truth))
        speed[name] = total_pages * args.repeat / elapsed if elapsed > 0 else float("inf")

    names = list(tools)
    out = []
    out.append(f"# Accuracy on {corpus.name}: {len(docs)} documents, {total_pages} pages\n")
    out.append("Tools: " + ", ".join(f"{n} {tool_version(n)}" for n in names) + ".\n")
    out.append("CER = edit distance / ground-truth length (lower is better); F1 = word-bag F1.")
    out.append("Judged = intact text layer in the prose, mixed, vocalised, headings, two-column")
    out.append("and persian-urdu categories (no garbled/bad-ToUnicode/outlined/legacy fonts, no")
    out.append("pages meant for OCR).\n")

    out.append("## Mean CER of judged documents, per producer\n")
    out.append("| producer | docs | " + " | ".join(names) + " |")
    out.append("|---|---|" + "---|" * len(names))
    by_producer = collections.defaultdict(list)
    for pdf, _, m in docs:
        if judged(m):
            by_producer[producer_key(m)].append(pdf.stem)
    all_judged = [d for v in by_producer.values() for d in v]
    for producer in sorted(by_producer) + ["all"]:
        members = all_judged if producer == "all" else by_producer[producer]
        cells = [
            f"{100 * statistics.mean(rows[d][n][0] for d in members):.2f}%" for n in names
        ]
        out.append(f"| {producer} | {len(members)} | " + " | ".join(cells) + " |")

    out.append("\n## Speed\n")
    out.append("Timings share the machine with other work: compare tools within this run.\n")
    out.append("| tool | pages/s | ratio to velko |")
    out.append("|---|---|---|")
    for n in names:
        ratio = speed[n] / speed["velko"] if "velko" in speed else float("nan")
        out.append(f"| {n} | {speed[n]:.1f} | {ratio:.2f} |")
    if "velko" in speed and "pymupdf" in speed:
        out.append(f"\nvelko runs at {speed['velko'] / speed['pymupdf']:.2f}x PyMuPDF's pages per second.")

    if "velko" in tools:
        out.append("\n## Pages needing OCR: velko's verdict per page against the corpus metadata\n")
        out.append("A page needs OCR when the metadata lists it in `needs_ocr_pages`; a page of a")
        out.append("document tagged garbled-text-layer or bad-tounicode must not be `ok`; every other")
        out.append("page with an intact text layer should be `ok`.\n")
        out.append("| document | pages | expected needs_ocr | velko needs_ocr | verdicts | agree |")
        out.append("|---|---|---|---|---|---|")
        agree = disagree = 0
        for pdf, _, m in docs:
            got = page_verdicts(pdf)
            if got is None:
                continue
            expected = sorted(m.get("needs_ocr_pages", []))
            flagged = sorted(got["needs_ocr"])
            pages = int(m.get("pages", got["pages"]))
            broken = bool(set(m.get("category", [])) & {"garbled-text-layer", "bad-tounicode"})
            verdicts = [v[0] for v in got.get("verdicts", [])]
            doc_ok = True
            # Count agreement page by page.
            for p in range(1, pages + 1):
                verdict = verdicts[p - 1] if p - 1 < len(verdicts) else "?"
                good = (p in expected) == (p in flagged)
                if p not in expected and broken:
                    good = good and verdict != "ok"
                if good:
                    agree += 1
                else:
                    disagree += 1
                    doc_ok = False
            if expected or flagged or broken or not doc_ok or any(v != "ok" for v in verdicts):
                shown = ", ".join(f"{v} {c:.2f}" for v, c in got["verdicts"])
                out.append(f"| {pdf.stem} | {pages} | {expected} | {flagged} | {shown} | "
                           f"{'yes' if doc_ok else 'NO'} |")
        out.append(f"\nPages in agreement: {agree}; in disagreement: {disagree}.")

    table_program = pathlib.Path(args.table_program)
    if table_program.exists():
        out.extend(table_report(docs, rows, names, doc_seconds, args.repeat, table_program,
                                pathlib.Path(args.public)))

    out.append("\n## Per document\n")
    out.append("| document | producer | category | judged | " + " | ".join(f"{n} CER / F1" for n in names) + " |")
    out.append("|---|---|---|---|" + "---|" * len(names))
    for pdf, _, m in docs:
        r = rows[pdf.stem]
        cells = [f"{100 * r[n][0]:.2f}% / {r[n][1]:.3f}" for n in names]
        out.append(
            f"| {pdf.stem} | {producer_key(m)} | {','.join(m.get('category', []))} | "
            f"{'yes' if judged(m) else 'no'} | " + " | ".join(cells) + " |"
        )

    report = "\n".join(out) + "\n"
    print(report)
    if args.out:
        pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        pathlib.Path(args.out).write_text(report, encoding="utf-8")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"rows": rows, "speed": speed}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
