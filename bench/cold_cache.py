#!/usr/bin/env python3
"""What a cold cache costs each tool per document: the same extraction timed warm (the
document read again and again) and cold (a large buffer written between reads, which
evicts the processor's caches and TLBs the way other work on a busy machine does).

In an interleaved run (speed.py) every tool starts each document after the other two have
filled the caches, so its time there lies between the two columns. A cost per document
that every tool pays alike narrows the ratios between them on small documents; this
report shows how much of each tool's interleaved time that is.

    python bench/cold_cache.py [PDF ...] [--corpus DIR] [--rounds 60] [--evict-mb 32]
                               [--out FILE]

Run with the build's module first on the path (PYTHONPATH=build/release/python) and the
peers installed. Process CPU time, median over rounds.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from accuracy import TOOLS, tool_version  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
NAMES = ("velko", "pymupdf", "pypdfium2")


def timed_rounds(run, path: str, rounds: int, evict=None) -> float:
    times = []
    for _ in range(rounds):
        if evict:
            evict()
        t0 = time.process_time()
        run(path)
        times.append(time.process_time() - t0)
    return statistics.median(times) * 1000


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("pdfs", nargs="*", type=pathlib.Path)
    ap.add_argument("--corpus", type=pathlib.Path, default=ROOT.parent / "shared" / "corpus" / "dev")
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--evict-mb", type=int, default=32)
    ap.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()
    pdfs = args.pdfs or sorted(args.corpus.glob("*.pdf"))
    if not pdfs:
        ap.error("no PDF given and none in the corpus folder")

    runs = {name: TOOLS[name]() for name in NAMES}
    block = bytearray(args.evict_mb << 20)
    fill = b"\x01" * len(block)

    def evict():
        block[:] = fill

    rows = []
    for pdf in pdfs:
        row = [pdf.stem]
        for name in NAMES:
            run = runs[name]
            run(str(pdf))  # loads what the tool loads once per process
            warm = timed_rounds(run, str(pdf), args.rounds)
            cold = timed_rounds(run, str(pdf), args.rounds, evict)
            row.append((warm, cold))
        rows.append(row)
        print(pdf.stem, file=sys.stderr)

    out = [f"# What a cold cache costs per document ({len(pdfs)} documents)", ""]
    versions = ", ".join(f"{n} {tool_version(n)}" for n in NAMES)
    out.append(f"Tools: {versions}. Milliseconds of process CPU time per document, median of "
               f"{args.rounds} reads warm (read again at once) and cold (after writing "
               f"{args.evict_mb} MB). velko / faster peer: the faster peer's time over velko's.")
    out.append("")
    head = " | ".join(f"{n} warm | {n} cold" for n in NAMES)
    out.append(f"| document | {head} | velko / faster peer, warm | cold |")
    out.append("|---" * (2 + 2 * len(NAMES) + 1) + "|")
    sums = {n: [0.0, 0.0] for n in NAMES}
    for row in rows:
        cells = []
        for name, (warm, cold) in zip(NAMES, row[1:]):
            cells += [f"{warm:.3f}", f"{cold:.3f}"]
            sums[name][0] += warm
            sums[name][1] += cold
        velko, peers = row[1], row[2:]
        ratio_warm = min(p[0] for p in peers) / velko[0]
        ratio_cold = min(p[1] for p in peers) / velko[1]
        out.append(f"| {row[0]} | " + " | ".join(cells) + f" | {ratio_warm:.2f} | {ratio_cold:.2f} |")
    total = []
    for name in NAMES:
        total += [f"{sums[name][0]:.2f}", f"{sums[name][1]:.2f}"]
    faster = min(NAMES[1:], key=lambda n: sums[n][0])
    out.append(f"| all | " + " | ".join(total) +
               f" | {sums[faster][0] / sums['velko'][0]:.2f} | "
               f"{min(sums[n][1] for n in NAMES[1:]) / sums['velko'][1]:.2f} |")
    out.append("")
    out.append("Cold penalty per document (cold - warm, summed over documents / documents): " +
               ", ".join(f"{n} {(sums[n][1] - sums[n][0]) / len(rows):.3f} ms" for n in NAMES) + ".")
    text = "\n".join(out) + "\n"
    if args.out:
        args.out.write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
