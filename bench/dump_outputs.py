#!/usr/bin/env python3
"""Dumps everything velko hands a caller for a set of PDFs, so that two builds can be shown
to give byte-identical output (a speed change must change nothing a user sees).

    python bench/dump_outputs.py dump OUT.json [--corpus DIR ...] [--hostile DIR]
    python bench/dump_outputs.py compare BEFORE.json AFTER.json

`dump` reads every PDF of each corpus folder and, with --hostile, writes the hostile and
damaged fixtures of hostile_files.py and interp_hostile.py into DIR and reads those too. Per
file it records `extract_text`, and per page of `Document`: text, verdict, confidence,
reasons, tagged, lines (text, baseline, direction, font, size, colour, confidence), blocks
(kind, reading index, box, text, confidence; images with size, format, file name, reason,
and a digest of the data; tables cell by cell), plus digests of `to_json` and `to_html`.
Floats are kept as repr strings, so a difference in the last bit shows. An exception is
recorded by type and message. Every file is read in a child process under a time limit and
an address-space cap, so a hostile file cannot take the dump down.

Run it with the build's module first on the path (PYTHONPATH=build/release/python).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_CORPORA = [ROOT.parent / "shared" / "corpus" / "dev",
                   ROOT.parent / "shared" / "corpus" / "public"]
TIMEOUT_S = 300
MEMORY_CAP_MB = 6144

CHILD = r"""
import hashlib, json, sys
import velko

def f(x):
    return repr(float(x)) if x is not None else None

def box(b):
    return None if b is None else [f(v) for v in b]

def digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()

def line(l):
    return {"text": l.text, "baseline": f(l.baseline), "direction": l.direction, "font": l.font,
            "size": f(l.size), "color": l.color, "confidence": f(l.confidence)}

def block(b):
    out = {"kind": b.kind, "reading_index": b.reading_index, "bbox": box(b.bbox), "text": b.text}
    if b.kind == "text":
        out.update(confidence=f(b.confidence), lines=[line(l) for l in b.lines])
    elif b.kind == "image":
        out.update(background=b.is_background, width=b.width, height=b.height, format=b.format,
                   file_name=b.file_name, reason=b.unsupported_reason,
                   dropped=b.dropped_transparency, data=digest(b.data))
    else:
        out.update(confidence=f(b.confidence), shape=[b.row_count, b.column_count],
                   cells=[[[c.text, c.row, c.column, box(c.bbox)] for c in row] for row in b.rows])
    return out

def page(p):
    return {"number": p.number, "size": [f(p.width), f(p.height)], "rotation": p.rotation,
            "text": p.text, "verdict": p.verdict, "confidence": f(p.confidence),
            "reasons": list(p.reasons), "tagged": p.tagged, "lines": [line(l) for l in p.lines],
            "blocks": [block(b) for b in p.blocks], "images": len(p.images), "tables": len(p.tables)}

def failure(e):
    return {"error": type(e).__name__, "message": str(e)}

path = sys.argv[1]
out = {}
try:
    out["extract_text"] = velko.extract_text(path)
except Exception as e:
    out["extract_text"] = failure(e)
try:
    doc = velko.Document(path)
    out["document"] = {"text": doc.text, "confidence": f(doc.confidence),
                       "needing_ocr": doc.pages_needing_ocr, "pages": [page(p) for p in doc],
                       "json": digest(doc.to_json().encode()),
                       "html": digest(doc.to_html().encode())}
except Exception as e:
    out["document"] = failure(e)
print(json.dumps(out, ensure_ascii=False))
"""


def cap_memory():
    cap = MEMORY_CAP_MB << 20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def read_one(path: pathlib.Path) -> dict:
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True,
                              timeout=TIMEOUT_S, preexec_fn=cap_memory)
    except subprocess.TimeoutExpired:
        return {"outcome": "timeout"}
    if proc.returncode != 0:
        return {"outcome": f"exit {proc.returncode}", "stderr": proc.stderr.decode(errors="replace")[-400:]}
    return json.loads(proc.stdout.decode())


def hostile_fixtures(folder: pathlib.Path) -> list[pathlib.Path]:
    sys.path.insert(0, str(HERE))
    import hostile_files
    import interp_hostile
    folder.mkdir(parents=True, exist_ok=True)
    names = hostile_files.make(folder)
    for name, build in interp_hostile.CASES.items():
        data, _words = build()
        (folder / f"interp-{name}.pdf").write_bytes(data)
        names.append(f"interp-{name}.pdf")
    return [folder / n for n in sorted(names)]


def dump(args) -> int:
    files = []
    for corpus in args.corpus or DEFAULT_CORPORA:
        files += [(f"{pathlib.Path(corpus).name}/{p.name}", p)
                  for p in sorted(pathlib.Path(corpus).glob("*.pdf"))]
    if args.hostile:
        # Named by the fixture alone, wherever the folder is, so two dumps compare.
        files += [(f"hostile/{p.name}", p) for p in hostile_fixtures(pathlib.Path(args.hostile))]
    result = {}
    for key, path in files:
        result[key] = read_one(path)
        print(key, file=sys.stderr, flush=True)
    pathlib.Path(args.out).write_text(json.dumps(result, ensure_ascii=False, indent=0, sort_keys=True))
    print(f"{len(result)} files dumped to {args.out}")
    return 0


def first_difference(a, b, where=""):
    if type(a) is not type(b):
        return where or "/"
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return f"{where}/{k}"
            d = first_difference(a[k], b[k], f"{where}/{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{where} (length {len(a)} != {len(b)})"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{where}[{i}]")
            if d:
                return d
        return None
    return None if a == b else where


def compare(args) -> int:
    before = json.loads(pathlib.Path(args.before).read_text())
    after = json.loads(pathlib.Path(args.after).read_text())
    differing = 0
    for key in sorted(set(before) | set(after)):
        if key not in before or key not in after:
            print(f"{key}: only in {'after' if key in after else 'before'}")
            differing += 1
            continue
        d = first_difference(before[key], after[key])
        if d:
            print(f"{key}: differs at {d}")
            differing += 1
    print(f"{len(before)} files before, {len(after)} after, {differing} differing")
    return 1 if differing else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    d = sub.add_parser("dump")
    d.add_argument("out")
    d.add_argument("--corpus", action="append")
    d.add_argument("--hostile")
    c = sub.add_parser("compare")
    c.add_argument("before")
    c.add_argument("after")
    args = ap.parse_args()
    return dump(args) if args.command == "dump" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
