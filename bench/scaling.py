#!/usr/bin/env python3
"""Cost per page and peak memory as documents grow, beside PyMuPDF, pypdfium2 and the
parsing floor.

Books of 1, 10, 100, 1,000 and 5,000 pages are put together with qpdf from one document of
each of two producers (prose_lo and prose_xelatex of the dev corpus: LibreOffice and
XeLaTeX). qpdf copies a file named several times once, so the copies share their fonts and
content streams, as the pages of a real book share their fonts. Each book is read in a
fresh process per tool (the plain text of every page), tools interleaved and rotating,
several rounds: CPU seconds of the extraction alone (measured inside the process, imports
excluded) and the process's own peak resident memory (VmHWM). The floor is bench_floor:
qpdf opening the file and inflating every page's content streams, which no extractor
can go below.

    python bench/scaling.py [--corpus DIR] [--sizes 1,10,100,1000,5000] [--rounds 3]
                            [--floor build/release/bench/bench_floor] [--out FILE]

Run with the build's module first on the path (PYTHONPATH=build/release/python) and the
peers installed. The machine is shared: compare tools within one run (the ratio columns).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = {"LibreOffice": "prose_lo.pdf", "XeLaTeX": "prose_xelatex.pdf"}
TOOLS = ("velko", "pymupdf", "pypdfium2", "floor")

CHILD = r"""
import json, sys, time
tool, path = sys.argv[1], sys.argv[2]
if tool == "velko":
    import velko
    def run():
        return velko.extract_text(path)
elif tool == "pymupdf":
    import pymupdf
    def run():
        with pymupdf.open(path) as doc:
            return "\n".join(page.get_text() for page in doc)
else:
    import pypdfium2 as pdfium
    def run():
        doc = pdfium.PdfDocument(path)
        try:
            return "\n".join(doc[i].get_textpage().get_text_range() for i in range(len(doc)))
        finally:
            doc.close()
t0 = time.process_time()
text = run()
seconds = time.process_time() - t0
with open("/proc/self/status") as status:
    hwm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"seconds": seconds, "chars": len(text), "hwm_kb": hwm_kb}))
"""

# A child's peak as wait4 reports it counts the parent's pages it was forked with (the kernel
# keeps the larger of the peaks before and after exec), so a program smaller than this
# interpreter would read as large as it. The peak of the process's own memory (VmHWM, which
# exec starts afresh) is read instead: the Python children print it, and the floor program
# runs under GNU time, whose own fork is small.
TIME = "/usr/bin/time"


def make_book(source: pathlib.Path, pages: int, out: pathlib.Path) -> None:
    per_copy = int(subprocess.run(["qpdf", "--show-npages", str(source)], capture_output=True,
                                  text=True, check=True).stdout)
    args = []
    left = pages
    while left >= per_copy:
        args.append(str(source))
        left -= per_copy
    if left:
        args += [str(source), f"1-{left}"]
    subprocess.run(["qpdf", "--empty", "--pages", *args, "--", str(out)], check=True)


def run_child(argv) -> tuple[float, float]:
    """(CPU seconds of the extraction, peak RSS in MB) of one fresh process."""
    python = argv[0] == sys.executable
    if not python:
        argv = [TIME, "-f", "%M", *argv]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} exited with {proc.returncode}")
    text = out.decode()
    if python:
        report = json.loads(text.strip().splitlines()[-1])
        return report["seconds"], report["hwm_kb"] / 1024
    # bench_floor: "path\tN pages\tMS ms\t...", and GNU time's peak in KiB last on stderr
    seconds = float(text.split("\t")[2].split()[0]) / 1000
    return seconds, int(err.decode().strip().splitlines()[-1]) / 1024


def measure(book: pathlib.Path, tool: str, floor: pathlib.Path) -> tuple[float, float]:
    if tool == "floor":
        return run_child([str(floor), str(book)])
    return run_child([sys.executable, "-c", CHILD, tool, str(book)])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--sizes", default="1,10,100,1000,5000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--floor", default=str(ROOT / "build" / "release" / "bench" / "bench_floor"))
    ap.add_argument("--out")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    floor = pathlib.Path(args.floor)
    if not floor.exists():
        print(f"{floor} not built (cmake --build BUILD --target bench_floor)", file=sys.stderr)
        return 1
    results = {}  # (producer, size, tool) -> list of (seconds, mb)
    with tempfile.TemporaryDirectory(prefix="velko-scaling-") as tmp:
        books = {}
        for producer, name in SOURCES.items():
            for n in sizes:
                book = pathlib.Path(tmp) / f"{producer}-{n}.pdf"
                make_book(pathlib.Path(args.corpus) / name, n, book)
                books[producer, n] = book
        for r in range(args.rounds):
            order = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
            for (producer, n), book in books.items():
                for tool in order:
                    results.setdefault((producer, n, tool), []).append(measure(book, tool, floor))
            print(f"round {r + 1} done", file=sys.stderr, flush=True)

    def med(producer, n, tool, k):
        return statistics.median(v[k] for v in results[producer, n, tool])

    lines = ["# Scaling: cost per page and peak memory by document length\n",
             f"Books of {', '.join(map(str, sizes))} pages made with qpdf from prose_lo "
             "(LibreOffice) and prose_xelatex (XeLaTeX); each read in a fresh process per tool, "
             f"{args.rounds} rounds, tools interleaved; medians. Time: CPU of the extraction "
             "alone, in microseconds per page. Floor: qpdf opening the file and inflating every "
             "page's content streams (bench_floor). Peak RSS: the whole process, in MB "
             "(interpreter and imports included; the floor is a small C++ program). The machine "
             "is shared: compare within this run.\n"]
    for producer in SOURCES:
        lines.append(f"## {producer}\n")
        lines.append("| pages | velko µs/page | pymupdf | pypdfium2 | floor | pymupdf / velko | "
                     "pypdfium2 / velko | velko / floor | velko MB | pymupdf MB | pypdfium2 MB | floor MB |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for n in sizes:
            t = {tool: med(producer, n, tool, 0) for tool in TOOLS}
            m = {tool: med(producer, n, tool, 1) for tool in TOOLS}
            per = {tool: 1e6 * t[tool] / n for tool in TOOLS}
            lines.append(
                f"| {n} | {per['velko']:.0f} | {per['pymupdf']:.0f} | {per['pypdfium2']:.0f} | "
                f"{per['floor']:.0f} | {t['pymupdf'] / t['velko']:.2f} | {t['pypdfium2'] / t['velko']:.2f} | "
                f"{t['velko'] / max(t['floor'], 1e-9):.1f} | {m['velko']:.0f} | {m['pymupdf']:.0f} | "
                f"{m['pypdfium2']:.0f} | {m['floor']:.0f} |")
        if len(sizes) >= 2:
            lo, hi = sizes[-2], sizes[-1]
            growth = {tool: 1000 * (med(producer, hi, tool, 1) - med(producer, lo, tool, 1)) / (hi - lo)
                      for tool in TOOLS}
            lines.append(f"\nPeak RSS growth per 1,000 pages from {lo} to {hi} pages: " +
                         ", ".join(f"{tool} {growth[tool]:.1f} MB" for tool in TOOLS) + ".\n")
    text = "\n".join(lines) + "\n"
    if args.out:
        pathlib.Path(args.out).write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
