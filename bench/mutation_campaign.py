#!/usr/bin/env python3
"""Damages the PDFs of a corpus in many ways and runs velko (and MuPDF) over the results:
no damaged file may crash the process, run past the time limit or exhaust memory, and a
file MuPDF reads should not be rejected by velko.

    python bench/mutation_campaign.py make OUT_DIR [--count N] [--seed S] [--corpus DIR ...]
    python bench/mutation_campaign.py run OUT_DIR --tool velko|mupdf [--timeout S] [--memory-mb MB]
    python bench/mutation_campaign.py report OUT_DIR [--original-dir DIR] [--out FILE.md]

`make` writes N damaged files (byte flips, truncations, deleted chunks, and edits that know
the file's structure: startxref moved, object numbers out of range, /Length wrong, page
tree loops, trailer or catalog removed), deterministically from the seed. `run` opens each
with one tool in long-lived worker processes (a worker that crashes, hangs or hits the
memory cap is replaced and the file recorded) and writes OUT_DIR/results-TOOL.jsonl; run it
with PYTHONPATH pointing at the velko build to measure. `report` compares: MuPDF "reads" a
file when it opens it with the original's page count and at least half the original's text.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import random
import re
import resource
import select
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_CORPORA = [ROOT.parent / "shared" / "corpus" / "dev", ROOT.parent / "shared" / "corpus" / "public"]

# --------------------------------------------------------------------------------------
# Damage


def flip_bytes(data: bytes, rng: random.Random) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randint(1, 20)):
        b[rng.randrange(len(b))] = rng.randrange(256)
    return bytes(b)


def truncate(data: bytes, rng: random.Random) -> bytes:
    return data[: max(1, int(len(data) * rng.uniform(0.05, 0.99)))]


def delete_chunk(data: bytes, rng: random.Random) -> bytes:
    start = rng.randrange(len(data))
    return data[:start] + data[start + rng.randint(1, 4096):]


def structural(data: bytes, rng: random.Random) -> bytes:
    """An edit that targets the file's structure; falls back to a byte flip when the file
    lacks what the chosen edit needs."""
    edits = [startxref_moved, header_out_of_range, length_wrong, kids_loop, root_removed,
             catalog_removed, xref_keyword_broken, object_duplicated, endobj_removed]
    for edit in rng.sample(edits, len(edits)):
        out = edit(data, rng)
        if out is not None and out != data:
            return out
    return flip_bytes(data, rng)


def sub_random(pattern: bytes, data: bytes, rng: random.Random, make) -> bytes | None:
    matches = list(re.finditer(pattern, data))
    if not matches:
        return None
    m = rng.choice(matches)
    return data[: m.start()] + make(m) + data[m.end():]


def startxref_moved(data, rng):
    value = rng.choice([b"0", b"1", str(rng.randrange(len(data))).encode(), b"99999999999"])
    return sub_random(rb"startxref\s+\d+", data, rng, lambda m: b"startxref\n" + value)


def header_out_of_range(data, rng):
    number = rng.choice([b"2147483648", b"4294967296", b"-3", b"99999999999999999999"])
    def make(m):
        if rng.random() < 0.5:
            return b"\n" + number + b" " + m.group(2) + b" obj"
        return b"\n" + m.group(1) + b" " + number + b" obj"
    return sub_random(rb"\n(\d+) (\d+) obj", data, rng, make)


def length_wrong(data, rng):
    value = rng.choice([b"0", b"1", b"999999999", b"-5", b"7 0 R"])
    return sub_random(rb"/Length \d+", data, rng, lambda m: b"/Length " + value)


def kids_loop(data, rng):
    # A /Kids array that also lists a /Pages node (itself or the root): a loop.
    pages = re.findall(rb"\n(\d+) 0 obj\s*<<[^>]{0,200}?/Type\s*/Pages", data)
    if not pages:
        return None
    target = rng.choice(pages)
    return sub_random(rb"/Kids\s*\[", data, rng, lambda m: b"/Kids [" + target + b" 0 R ")


def root_removed(data, rng):
    return sub_random(rb"/Root \d+ \d+ R", data, rng, lambda m: b"")


def catalog_removed(data, rng):
    return sub_random(rb"/Type\s*/Catalog", data, rng, lambda m: b"/Type /Katalog")


def xref_keyword_broken(data, rng):
    return sub_random(rb"\nxref|trailer", data, rng, lambda m: b"\nxrfe" if m.group(0).startswith(b"\n") else b"tralier")


def object_duplicated(data, rng):
    m = list(re.finditer(rb"\n\d+ \d+ obj.{0,2000}?endobj", data, re.S))
    if not m:
        return None
    pick = rng.choice(m)
    at = rng.randrange(len(data))
    return data[:at] + pick.group(0) + data[at:]


def endobj_removed(data, rng):
    return sub_random(rb"endobj|endstream", data, rng, lambda m: b"")


KINDS = {"flip": flip_bytes, "truncate": truncate, "delete": delete_chunk, "structure": structural}


def make(out: pathlib.Path, count: int, seed: int, corpora: list[pathlib.Path]) -> None:
    sources = sorted(p for c in corpora for p in c.glob("*.pdf"))
    if not sources:
        sys.exit("no PDFs in " + ", ".join(map(str, corpora)))
    out.mkdir(parents=True, exist_ok=True)
    (out / "originals").mkdir(exist_ok=True)
    rng = random.Random(seed)
    manifest = []
    for src in sources:
        (out / "originals" / src.name).write_bytes(src.read_bytes())
    for i in range(count):
        src = sources[i % len(sources)]
        kind = list(KINDS)[(i // len(sources)) % len(KINDS)]
        data = KINDS[kind](src.read_bytes(), rng)
        name = f"{i:05d}-{kind}-{src.stem}.pdf"
        (out / name).write_bytes(data)
        manifest.append({"file": name, "source": src.name, "kind": kind})
    (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
    print(f"{count} damaged files from {len(sources)} sources in {out}")


# --------------------------------------------------------------------------------------
# Running

WORKER = {
    "velko": r"""
import json, sys
import velko
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        if hasattr(velko, "Document"):
            doc = velko.Document(path)
            text, pages = doc.text, len(doc.pages)
        else:
            text, pages = velko.extract_text(path), None
        r = {"outcome": "text", "chars": len(text), "pages": pages}
    except BaseException as e:
        r = {"outcome": "exception", "type": type(e).__name__, "message": str(e)[:200],
             "documented": isinstance(e, (velko.VelkoError, OSError))}
    print(json.dumps(r), flush=True)
""",
    "mupdf": r"""
import json, sys
import pymupdf
pymupdf.TOOLS.mupdf_display_errors(False)
pymupdf.TOOLS.mupdf_display_warnings(False)
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        doc = pymupdf.open(path)
        chars = sum(len(page.get_text()) for page in doc)
        r = {"outcome": "text", "chars": chars, "pages": doc.page_count}
    except BaseException as e:
        r = {"outcome": "exception", "type": type(e).__name__, "message": str(e)[:200]}
    print(json.dumps(r), flush=True)
""",
}


class Worker:
    def __init__(self, tool: str, memory_mb: int):
        limit = memory_mb << 20
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER[tool]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

    def ask(self, path: str, timeout: float) -> dict:
        start = time.monotonic()
        self.proc.stdin.write(path + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.proc.kill()
            self.proc.wait()
            return {"outcome": "time-out", "seconds": round(time.monotonic() - start, 2)}
        line = self.proc.stdout.readline()
        if not line:
            code = self.proc.wait()
            return {"outcome": "crash", "signal": -code if code < 0 else None, "exit": code}
        r = json.loads(line)
        r["seconds"] = round(time.monotonic() - start, 3)
        return r

    def alive(self) -> bool:
        return self.proc.poll() is None


def run(folder: pathlib.Path, tool: str, name: str, timeout: float, memory_mb: int) -> None:
    manifest = json.loads((folder / "manifest.json").read_text())
    jobs = [str(folder / m["file"]) for m in manifest]
    jobs += [str(p) for p in sorted((folder / "originals").glob("*.pdf"))]
    out_path = folder / f"results-{name}.jsonl"
    worker = Worker(tool, memory_mb)
    with out_path.open("w") as out:
        for n, path in enumerate(jobs):
            try:
                r = worker.ask(path, timeout)
            except BrokenPipeError:
                r = {"outcome": "crash"}
            r["file"] = os.path.relpath(path, folder)
            out.write(json.dumps(r) + "\n")
            if not worker.alive():
                worker = Worker(tool, memory_mb)
            if n % 500 == 0:
                print(f"{name}: {n}/{len(jobs)}", flush=True)
    worker.proc.stdin.close()
    worker.proc.wait()


# --------------------------------------------------------------------------------------
# Report


def load(folder: pathlib.Path, tool: str) -> dict:
    path = folder / f"results-{tool}.jsonl"
    if not path.exists():
        return {}
    return {r["file"]: r for r in map(json.loads, path.read_text().splitlines())}


def misbehaved(r: dict) -> str:
    if r["outcome"] in ("crash", "time-out"):
        return r["outcome"]
    if r["outcome"] == "exception":
        if r["type"] == "MemoryError" or "bad_alloc" in r.get("message", ""):
            return "memory"
        if not r.get("documented"):
            return "wrong exception " + r["type"]
    return ""


def report(folder: pathlib.Path, original_dir: pathlib.Path | None, out: pathlib.Path | None) -> None:
    manifest = json.loads((folder / "manifest.json").read_text())
    mupdf = load(folder, "mupdf")
    runs = {p.stem.removeprefix("results-"): load(folder, p.stem.removeprefix("results-"))
            for p in sorted(folder.glob("results-*.jsonl")) if p.stem != "results-mupdf"}
    original = {m["source"]: mupdf.get(f"originals/{m['source']}") for m in manifest}
    reads = set()
    for m in manifest:
        o, r = original.get(m["source"]), mupdf.get(m["file"])
        if o and r and o["outcome"] == r["outcome"] == "text" and r["pages"] == o["pages"] and (
                r["chars"] * 2 >= o["chars"]):
            reads.add(m["file"])
    lines = [f"# Mutation campaign over {folder.name}", "",
             f"{len(manifest)} damaged files made from {len(original)} corpus PDFs by "
             "`bench/mutation_campaign.py make` "
             f"({', '.join(f'{k}: {v}' for k, v in collections.Counter(m['kind'] for m in manifest).items())}). "
             f"MuPDF reads {len(reads)} of them (same page count as the original, at least half "
             "its text).", ""]
    lines += ["| run | crashes | time-outs | memory | wrong exception | rejected (VelkoError) | "
              "rejected while MuPDF reads | share |", "|---|---|---|---|---|---|---|---|"]
    details = []
    for name, res in runs.items():
        bad = collections.Counter()
        rejected = rejected_read = 0
        by_message = collections.Counter()
        for m in manifest:
            r = res.get(m["file"])
            if r is None:
                continue
            problem = misbehaved(r)
            if problem:
                bad[problem.split(" ")[0]] += 1
                details.append(f"- {name}: {m['file']}: {problem}")
            if r["outcome"] == "exception" and r.get("type") == "VelkoError":
                rejected += 1
                if m["file"] in reads:
                    rejected_read += 1
                    by_message[re.sub(r"^malformed PDF: [^:]*: |\(.*?\)|\d+", "", r["message"])[:70]] += 1
        share = f"{100.0 * rejected_read / len(reads):.2f}%" if reads else "n/a"
        lines.append(f"| {name} | {bad['crash']} | {bad['time-out']} | {bad['memory']} | {bad['wrong']} | "
                     f"{rejected} | {rejected_read} | {share} |")
        if by_message:
            details.append(f"- {name}: rejected while MuPDF reads, by message: " +
                           "; ".join(f"{k.strip()} ({v})" for k, v in by_message.most_common()))
    text = "\n".join(lines + [""] + details) + "\n"
    if out:
        out.write_text(text)
    print(text)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("folder", type=pathlib.Path)
    m.add_argument("--count", type=int, default=5000)
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--corpus", type=pathlib.Path, action="append")
    r = sub.add_parser("run")
    r.add_argument("folder", type=pathlib.Path)
    r.add_argument("--tool", choices=list(WORKER), required=True)
    r.add_argument("--name", help="name of this run in the report (default: the tool)")
    r.add_argument("--timeout", type=float, default=60.0)
    r.add_argument("--memory-mb", type=int, default=2048)
    p = sub.add_parser("report")
    p.add_argument("folder", type=pathlib.Path)
    p.add_argument("--original-dir", type=pathlib.Path)
    p.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()
    if args.command == "make":
        make(args.folder, args.count, args.seed, args.corpus or DEFAULT_CORPORA)
    elif args.command == "run":
        run(args.folder, args.tool, args.name or args.tool, args.timeout, args.memory_mb)
    else:
        report(args.folder, args.original_dir, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
