#!/usr/bin/env python3
"""Runs velko over every file of a folder, each in a fresh process under a time limit and a
memory cap, and reports what no input may do: crash the process, run past the time limit,
hit the memory cap, or fail with an exception other than the documented ones (VelkoError
for a file that cannot be read as a PDF, OSError and its subclasses for a path that cannot
be read as a file).

    python bench/hostile.py DIR [--timeout S] [--memory-mb MB] [--mupdf] [--out FILE.md]

With --mupdf each PDF is also opened with PyMuPDF (in its own limited process), so that a
file velko rejects while MuPDF reads it stands out. Exit status 1 when any file misbehaved.
bench/hostile_files.py writes the reproducers this runner was built for.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

VELKO_CHILD = r"""
import json, sys
import velko
path = sys.argv[1]
try:
    if hasattr(velko, "Document"):
        doc = velko.Document(path)
        text = doc.text
        pages = len(doc.pages)
        damaged = sum(1 for p in doc.pages if p.verdict != "ok")
    else:
        text = velko.extract_text(path)
        pages = damaged = None
    print(json.dumps({"outcome": "text", "chars": len(text), "pages": pages, "not_ok": damaged}))
except BaseException as e:
    print(json.dumps({"outcome": "exception", "type": type(e).__name__,
                      "os_error": isinstance(e, OSError),
                      "velko_error": isinstance(e, velko.VelkoError),
                      "message": str(e)[:160]}))
"""

MUPDF_CHILD = r"""
import json, sys
import pymupdf
pymupdf.TOOLS.mupdf_display_errors(False)
try:
    doc = pymupdf.open(sys.argv[1])
    chars = sum(len(page.get_text()) for page in doc)
    print(json.dumps({"outcome": "text", "pages": doc.page_count, "chars": chars}))
except BaseException as e:
    print(json.dumps({"outcome": "exception", "type": type(e).__name__, "message": str(e)[:160]}))
"""


def run_child(code: str, path: pathlib.Path, timeout: float, memory_mb: int) -> dict:
    """Runs `code` on `path` in a fresh interpreter; returns its JSON report with the exit
    status, wall time and peak resident memory added."""
    limit = memory_mb << 20

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryFile() as out:
        start = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", code, str(path)], stdout=out,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                preexec_fn=limit_memory)
        timed_out = False
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                timed_out = True
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.02)
        proc.returncode = 0  # reaped above; keep Popen from waiting again
        elapsed = time.monotonic() - start
        out.seek(0)
        text = out.read().decode(errors="replace").strip().splitlines()
    report = {"seconds": round(elapsed, 2), "peak_mb": round(usage.ru_maxrss / 1024)}
    if timed_out:
        report["outcome"] = "time-out"
    elif os.WIFSIGNALED(status):
        report["outcome"] = "crash"
        report["signal"] = signal.Signals(os.WTERMSIG(status)).name
    elif text:
        try:
            report.update(json.loads(text[-1]))
        except json.JSONDecodeError:
            report["outcome"] = "no report"
    else:
        report["outcome"] = "no report"
        report["exit"] = os.WEXITSTATUS(status)
    return report


def judge(r: dict) -> str:
    """'' when the behaviour is acceptable, else what went wrong."""
    if r["outcome"] in ("crash", "time-out", "no report"):
        return r["outcome"] + (f" ({r['signal']})" if "signal" in r else "")
    if r["outcome"] == "exception":
        if r["type"] == "MemoryError" or "bad_alloc" in r.get("message", ""):
            return "memory cap"
        if not (r.get("velko_error") or r.get("os_error")):
            return f"wrong exception {r['type']}"
    return ""


def describe(r: dict) -> str:
    if r["outcome"] == "text":
        s = f"text, {r['chars']} chars"
        if r.get("pages") is not None:
            s += f", {r['pages']} pages"
            if r.get("not_ok"):
                s += f" ({r['not_ok']} not ok)"
        return s
    if r["outcome"] == "exception":
        return f"{r['type']}: {r['message']}"
    return r["outcome"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folder", type=pathlib.Path)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--memory-mb", type=int, default=2048)
    ap.add_argument("--mupdf", action="store_true", help="also open each PDF with PyMuPDF")
    ap.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()

    files = sorted(p for p in args.folder.iterdir() if not p.name.startswith("."))
    rows, bad = [], 0
    for p in files:
        r = run_child(VELKO_CHILD, p, args.timeout, args.memory_mb)
        problem = judge(r)
        bad += bool(problem)
        row = {"file": p.name, "velko": describe(r), "seconds": r["seconds"],
               "peak_mb": r["peak_mb"], "problem": problem or "none"}
        if args.mupdf:
            regular = stat.S_ISREG(os.stat(p).st_mode)
            m = run_child(MUPDF_CHILD, p, args.timeout, args.memory_mb) if regular else None
            row["mupdf"] = describe(m) if m else "not a regular file"
        rows.append(row)
        print(json.dumps(row, ensure_ascii=False), flush=True)

    header = ["file", "velko", "seconds", "peak_mb", "problem"] + (["mupdf"] if args.mupdf else [])
    lines = [
        f"# Hostile files: `python bench/hostile.py {args.folder.name} --timeout {args.timeout:g} "
        f"--memory-mb {args.memory_mb}{' --mupdf' if args.mupdf else ''}`",
        "",
        f"The folder as `python bench/hostile_files.py {args.folder.name}` writes it.",
        "",
        f"{len(files)} files, each in a fresh process (time limit {args.timeout:g} s, address-space "
        f"cap {args.memory_mb} MB). Files that misbehaved (crash, time-out, memory cap, wrong "
        f"exception type): **{bad}**. Seconds and peak resident memory include the interpreter "
        "start; timings are from a shared machine.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    for row in rows:
        lines.append("| " + " | ".join(str(row[h]).replace("|", "\\|") for h in header) + " |")
    report = "\n".join(lines) + "\n"
    if args.out:
        args.out.write_text(report)
    else:
        print(report)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
