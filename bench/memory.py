#!/usr/bin/env python3
"""Memory of a constructed Document beside PyMuPDF holding the same pages' text.

Concatenates corpus documents (qpdf --empty --pages ...) into a book of --pages pages, then
in a fresh interpreter per tool measures the peak resident set size and the resident size
while the result is held, each less the interpreter's size after importing the tool:

- velko:   doc = velko.Document(book)                 (every page, line, block as objects)
- pymupdf: texts = [page.get_text() for page in doc]  (the pages' text as strings)

    python bench/memory.py [--corpus DIR] [--pages 1000] [--out bench/results/memory.md]

Run with the package importable (PYTHONPATH=build/release/python, or installed).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Documents with an intact text layer, cycled until the book is long enough.
SOURCES = ["prose_lo", "prose_chromium", "prose_xelatex", "prose_pango", "headings_lo_tagged",
           "mixed_lo", "twocol_lo", "table_ruled_lo", "figure_lo", "vocalised_lo"]

MEASURE = r"""
import gc, json, resource, sys, time
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
tool, path = sys.argv[1], sys.argv[2]
if tool == "velko":
    import velko
    base = rss()
    t0 = time.perf_counter()
    held = velko.Document(path)
    pages = len(held)
elif tool == "pymupdf":
    import pymupdf
    base = rss()
    t0 = time.perf_counter()
    with pymupdf.open(path) as doc:
        held = [page.get_text() for page in doc]
    pages = len(held)
elapsed = time.perf_counter() - t0
gc.collect()
print(json.dumps({"pages": pages, "base": base, "held": rss() - base, "peak": peak() - base,
                  "seconds": elapsed}))
"""


def build_book(corpus: pathlib.Path, pages: int, out: pathlib.Path) -> list[str]:
    files, count, used = [], 0, []
    sources = [corpus / f"{n}.pdf" for n in SOURCES if (corpus / f"{n}.pdf").exists()]
    if not sources:
        raise SystemExit(f"none of the source documents is in {corpus}")
    infos = {s: json.loads(s.with_suffix(".json").read_text()).get("pages", 1) for s in sources}
    while count < pages:
        for s in sources:
            if count >= pages:
                break
            take = min(infos[s], pages - count)
            files += [str(s), f"1-{take}"]
            count += take
            used.append(s.stem)
    subprocess.run(["qpdf", "--empty", "--pages", *files, "--", str(out)], check=True)
    return sorted(set(used))


def measure(tool: str, book: pathlib.Path) -> dict:
    out = subprocess.run([sys.executable, "-c", MEASURE, tool, str(book)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--pages", type=int, default=1000)
    ap.add_argument("--out")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        book = pathlib.Path(tmp) / "book.pdf"
        used = build_book(pathlib.Path(args.corpus), args.pages, book)
        size = book.stat().st_size
        rows = {tool: measure(tool, book) for tool in ("velko", "pymupdf")}

    per = 1000 / args.pages
    mib = 1 / (1024 * 1024)
    lines = [
        f"# Memory: a {args.pages}-page book ({size * mib:.1f} MiB) made of {', '.join(used)}\n",
        "Resident memory less the interpreter's after importing the tool, scaled to 1,000 pages.",
        "velko holds a Document (every page, line, block, table and image as Python objects, plus",
        "the engine document kept for the exports); PyMuPDF holds a list of the pages' text.\n",
        "| tool | held MiB / 1,000 pages | peak MiB / 1,000 pages | seconds |",
        "|---|---|---|---|",
    ]
    for tool, r in rows.items():
        lines.append(f"| {tool} | {r['held'] * mib * per:.1f} | {r['peak'] * mib * per:.1f} | "
                     f"{r['seconds']:.2f} |")
    v, m = rows["velko"], rows["pymupdf"]
    lines.append(f"\nRatio velko / PyMuPDF: held {v['held'] / max(m['held'], 1):.1f}x, "
                 f"peak {v['peak'] / max(m['peak'], 1):.1f}x (same run, same machine).")
    report = "\n".join(lines) + "\n"
    print(report)
    if args.out:
        pathlib.Path(args.out).write_text(report, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
