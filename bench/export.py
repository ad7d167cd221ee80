#!/usr/bin/env python3
"""What the HTML and JSON exports cost beside extraction, and a screenshot of an export.

Builds a --pages book from corpus documents (qpdf --empty --pages ...), constructs a Document
--repeat times and renders it with to_html() (images inlined), to_html(include_images=False),
to_json() and heading_sizes() as many times, and reports each export's best time as a share of
the best extraction time (both measured in the same run, so the ratio is what to quote).

With --screenshot FILE, also renders the HTML export of --screenshot-doc (a PDF, or "sample"
for the test suite's four-page sample with a table, images and pages needing OCR) in
headless Chromium and saves the picture.

    python bench/export.py [--corpus DIR] [--pages 100] [--out bench/results/export.md]
                           [--screenshot bench/results/html-export.png]

Run with the package importable (PYTHONPATH=build/release/python, or installed).
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from memory import build_book  # noqa: E402  (same book builder)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def screenshot(doc_path: pathlib.Path, png: pathlib.Path) -> None:
    import velko

    browser = next((shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome")
                    if shutil.which(n)), None)
    if browser is None:
        raise SystemExit("no Chromium to take the screenshot with")
    with tempfile.TemporaryDirectory() as tmp:
        page = pathlib.Path(tmp) / "export.html"
        page.write_text(velko.Document(doc_path).to_html(title=doc_path.stem), encoding="utf-8")
        png.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--window-size=900,1400", f"--screenshot={png.resolve()}", page.as_uri()],
                       check=True, capture_output=True, timeout=120)


def main() -> int:
    import velko

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--pages", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--out")
    ap.add_argument("--screenshot", help="save a PNG of an HTML export here")
    ap.add_argument("--screenshot-doc", help="the PDF to render for --screenshot")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        book = pathlib.Path(tmp) / "book.pdf"
        used = build_book(pathlib.Path(args.corpus), args.pages, book)
        extract, doc = best(lambda: velko.Document(book), args.repeat)
        rows = [
            ("to_html()", best(doc.to_html, args.repeat)),
            ("to_html(include_images=False)", best(lambda: doc.to_html(include_images=False), args.repeat)),
            ("to_json()", best(doc.to_json, args.repeat)),
            ("heading_sizes()", best(doc.heading_sizes, args.repeat)),
        ]
    out = [
        f"# Export cost: a {len(doc)}-page book made of {', '.join(used)}\n",
        f"Best of {args.repeat}; extraction (Document construction) took {extract * 1000:.1f} ms. "
        "Shares are of the extraction time measured in the same run.\n",
        "| call | ms | output | share of extraction |",
        "|---|---|---|---|",
    ]
    for name, (seconds, result) in rows:
        size = f"{len(result.encode('utf-8')) / 1024:.0f} KiB" if isinstance(result, str) else "-"
        out.append(f"| {name} | {seconds * 1000:.1f} | {size} | {100 * seconds / extract:.1f}% |")
    report = "\n".join(out) + "\n"
    print(report)
    if args.out:
        pathlib.Path(args.out).write_text(report, encoding="utf-8")
    if args.screenshot:
        with tempfile.TemporaryDirectory() as tmp:
            source = pathlib.Path(args.screenshot_doc or pathlib.Path(args.corpus) / "figure_lo.pdf")
            if args.screenshot_doc == "sample":
                sys.path.insert(0, str(ROOT / "tests" / "py"))
                from pdfgen import sample_document

                source = pathlib.Path(tmp) / "sample.pdf"
                source.write_bytes(sample_document())
            screenshot(source, pathlib.Path(args.screenshot))
        print(f"screenshot of {source.name} written to {args.screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
