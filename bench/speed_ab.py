#!/usr/bin/env python3
"""Compares the speed of two builds of velko on the corpus documents without tables, each
as a ratio against PyMuPDF measured in the same process.

Per document the best of N passes of process CPU time is kept (less sensitive to a loaded
machine than wall time); the builds run alternately, each in its own interpreter, so that
each ratio shares its conditions with the PyMuPDF time it is divided by.

    python bench/speed_ab.py BASELINE_PYTHONPATH CANDIDATE_PYTHONPATH [--passes 7] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

MEASURE = r"""
import json, pathlib, sys, time
import velko, fitz
docs = [pathlib.Path(p) for p in json.loads(sys.argv[1])]
passes = int(sys.argv[2])
def pymupdf(path):
    with fitz.open(path) as doc:
        return "\n".join(page.get_text() for page in doc)
best = {"velko": {}, "pymupdf": {}}
for _ in range(passes):
    for path in docs:
        for name, run in (("velko", velko.extract_text), ("pymupdf", pymupdf)):
            t0 = time.process_time()
            run(str(path))
            dt = time.process_time() - t0
            best[name][path.stem] = min(best[name].get(path.stem, 1e9), dt)
print(json.dumps({name: sum(v.values()) for name, v in best.items()}))
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("baseline")
    ap.add_argument("candidate")
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--passes", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    docs = []
    for pdf in sorted(pathlib.Path(args.corpus).glob("*.pdf")):
        meta = pdf.with_suffix(".json")
        if meta.exists() and not json.loads(meta.read_text()).get("tables"):
            docs.append(str(pdf))
    if not docs:
        print("no documents without tables", file=sys.stderr)
        return 1
    ratios = {"baseline": [], "candidate": []}
    for _ in range(args.rounds):
        for label in ("baseline", "candidate"):
            path = getattr(args, label)
            out = subprocess.run(
                [sys.executable, "-W", "ignore", "-c", MEASURE, json.dumps(docs), str(args.passes)],
                capture_output=True, text=True, env={"PYTHONPATH": path, "PATH": ""}, check=True)
            t = json.loads(out.stdout)
            ratios[label].append(t["velko"] / t["pymupdf"])
            print(f"{label}: velko {1000 * t['velko']:.1f} ms, PyMuPDF {1000 * t['pymupdf']:.1f} ms"
                  f" of CPU over {len(docs)} documents: velko/PyMuPDF time {ratios[label][-1]:.3f}")
    base = sum(ratios["baseline"]) / len(ratios["baseline"])
    cand = sum(ratios["candidate"]) / len(ratios["candidate"])
    print(f"mean velko/PyMuPDF time: baseline {base:.3f}, candidate {cand:.3f}: "
          f"the candidate takes {100 * (cand / base - 1):+.1f} % time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
