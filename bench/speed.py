#!/usr/bin/env python3
"""In-process speed of velko's `extract_text` against PyMuPDF and pypdfium2, per producer.

Every PDF of a corpus folder is read by each tool in one interpreter, tools and documents
interleaved round after round (velko, PyMuPDF, pypdfium2, then the next document, the tool
order rotating each round), each extraction timed in process CPU seconds. Per round, a
producer's pages per second is its pages over the sum of its documents' times; the report
gives the median over rounds with the spread (min-max), and the ratio velko / faster peer
taken round by round, so that each ratio shares its machine conditions. Producers are
grouped as in accuracy.py.

With --floor PROGRAM (bench_floor), also the PDF library's own part per producer: qpdf
opening each document, reading every object it lists and decoding every stream but images
(`bench_floor --objects`, best of as many passes as rounds), beside the best in-process
times of velko and the faster peer; the faster peer's time over the floor is what velko /
faster peer would be if everything velko does beyond the library cost nothing.

With --threads, also two large files read by one thread, then shared by two threads at once
(wall time; the engine releases the interpreter lock while it works): balanced, each thread
reading both files, and one file per thread with the bound its unequal costs allow.

    python bench/speed.py [--corpus DIR] [--rounds 15] [--out FILE] [--floor PROGRAM]
                          [--threads A.pdf B.pdf [--thread-rounds 5] [--thread-pairs 2]]

Run with the build's module first on the path (PYTHONPATH=build/release/python) and the
peers installed. The machine is shared: compare tools within one run (the ratio columns).
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from accuracy import TOOLS, producer_key, public_meta, tool_version  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
PEERS = ("pymupdf", "pypdfium2")
NAMES = ("velko",) + PEERS


def documents(corpus: pathlib.Path):
    docs = []
    for pdf in sorted(corpus.glob("*.pdf")):
        meta_path = pdf.with_suffix(".json")
        meta = json.loads(meta_path.read_text()) if meta_path.exists() else public_meta(pdf)
        docs.append((pdf, producer_key(meta), int(meta.get("pages", 1))))
    return docs


def page_counts(docs):
    import pypdfium2 as pdfium

    out = {}
    for pdf, _producer, pages in docs:
        try:
            doc = pdfium.PdfDocument(str(pdf))
            out[pdf] = len(doc)
            doc.close()
        except Exception:
            out[pdf] = pages
    return out


def measure(docs, rounds: int):
    """times[tool][pdf] = list of CPU seconds, one per round."""
    runs = {name: TOOLS[name]() for name in NAMES}
    times = {name: collections.defaultdict(list) for name in NAMES}
    for name in NAMES:  # warm-up: imports, font caches, first-call costs
        for pdf, _p, _n in docs:
            runs[name](str(pdf))
    for r in range(rounds):
        order = NAMES[r % len(NAMES):] + NAMES[:r % len(NAMES)]
        for pdf, _p, _n in docs:
            for name in order:
                t0 = time.process_time()
                runs[name](str(pdf))
                times[name][pdf].append(time.process_time() - t0)
    return times


def spread(values) -> str:
    return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"


def ratio_spread(values) -> str:
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def report(docs, pages, times, rounds: int, corpus: pathlib.Path) -> list[str]:
    by_producer = collections.defaultdict(list)
    for pdf, producer, _n in docs:
        by_producer[producer].append(pdf)
    total_pages = sum(pages.values())
    out = [f"# Speed on {corpus.name}: {len(docs)} documents, {total_pages} pages\n"]
    out.append("Tools: " + ", ".join(f"{n} {tool_version(n)}" for n in NAMES) + ".\n")
    out.append(f"`extract_text` and the peers' plain text of every page, in one process, "
               f"{rounds} rounds after a warm-up, tools and documents interleaved; process CPU "
               "time. Pages per second: median over rounds (min-max). Ratio: velko's pages "
               "per second over the faster peer's in the same round (above 1: velko is "
               "faster), median (min-max). The machine is shared: compare within this run.\n")
    out.append("## Pages per second, per producer\n")
    out.append("| producer | docs | pages | velko | pymupdf | pypdfium2 | velko / faster peer |")
    out.append("|---|---|---|---|---|---|---|")
    for producer in sorted(by_producer) + ["all"]:
        members = [p for p, _pr, _n in docs] if producer == "all" else by_producer[producer]
        n = sum(pages[p] for p in members)
        rates = {name: [n / max(1e-9, sum(times[name][p][r] for p in members)) for r in range(rounds)]
                 for name in NAMES}
        ratios = [rates["velko"][r] / max(rates[peer][r] for peer in PEERS) for r in range(rounds)]
        out.append(f"| {producer} | {len(members)} | {n} | " +
                   " | ".join(spread(rates[name]) for name in NAMES) + f" | {ratio_spread(ratios)} |")
    out.append("\n## Per document: milliseconds per document, median over rounds\n")
    out.append("| document | producer | pages | velko | pymupdf | pypdfium2 | velko / faster peer |")
    out.append("|---|---|---|---|---|---|---|")
    for pdf, producer, _n in docs:
        ms = {name: 1000 * statistics.median(times[name][pdf]) for name in NAMES}
        ratios = [min(times[peer][pdf][r] for peer in PEERS) / max(1e-9, times["velko"][pdf][r])
                  for r in range(rounds)]
        out.append(f"| {pdf.stem} | {producer} | {pages[pdf]} | " +
                   " | ".join(f"{ms[name]:.2f}" for name in NAMES) + f" | {ratio_spread(ratios)} |")
    return out


def floor_times(docs, program: str, passes: int) -> dict:
    """The best of `passes` CPU milliseconds of `program --objects` per document."""
    out = {}
    for pdf, _producer, _n in docs:
        run = subprocess.run([program, "--repeat", str(passes), "--objects", str(pdf)],
                             capture_output=True, text=True)
        if run.returncode == 0:  # "path\tN pages\tMS ms\tB content bytes"
            out[pdf] = float(run.stdout.split("\t")[2].split()[0])
    return out


def floor_report(docs, times, floor: dict) -> list[str]:
    by_producer = collections.defaultdict(list)
    for pdf, producer, _n in docs:
        if pdf in floor:
            by_producer[producer].append(pdf)
    out = ["\n## The PDF library's floor, per producer\n",
           "Milliseconds for the producer's documents: the floor (qpdf opening each document, "
           "reading every object it lists and decoding every stream but images, "
           "`bench_floor --objects`, best of passes in its own process) beside velko and the "
           "faster peer (each document's best round in the run above). The floor is what any "
           "extractor built on this qpdf pays; faster peer / floor is the most velko / faster "
           "peer could be if all of velko's own work cost nothing.\n",
           "| producer | floor | velko | faster peer | floor / velko | faster peer / floor |",
           "|---|---|---|---|---|---|"]
    for producer in sorted(by_producer) + ["all"]:
        members = [p for ps in by_producer.values() for p in ps] if producer == "all" else by_producer[producer]
        f = sum(floor[p] for p in members)
        v = 1000 * sum(min(times["velko"][p]) for p in members)
        peer = min(1000 * sum(min(times[name][p]) for p in members) for name in PEERS)
        out.append(f"| {producer} | {f:.2f} | {v:.2f} | {peer:.2f} | {f / v:.2f} | {peer / f:.2f} |")
    return out


PROCESS_CHILD = (
    "import sys, velko\n"
    "for p in sys.argv[1:]: velko.extract_text(p)\n"
)


def balanced_share(files: list[str], pairs: int, first: int) -> list[str]:
    """One worker's share: every file `pairs` times, alternating, starting at `first`, so
    that two workers (first 0 and first 1) carry the same work in a different order."""
    order = files[first:] + files[:first]
    return order * pairs


def threads_report(files: list[str], rounds: int, pairs: int = 2) -> list[str]:
    """Threads against processes: two processes share nothing, so their speed-up is what
    the machine's free cores allow; threads that match it lose nothing to a lock.

    Two ways of sharing the work. Balanced: each of two workers reads both files `pairs`
    times, one thread reading the same in sequence; any speed-up short of 2 is then lost to
    the engine or the machine, not to one worker waiting for the other. One file per
    thread: each thread reads one file; when the files' costs differ the speed-up cannot
    pass (a + b) / max(a, b), given as the bound, taken from the serial reads of the round."""
    import subprocess

    import velko

    def one(path):
        velko.extract_text(path)

    def in_threads(shares):
        workers = [threading.Thread(target=lambda s=s: [one(f) for f in s]) for s in shares]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def in_processes(shares, together: bool):
        argv = [[sys.executable, "-c", PROCESS_CHILD, *s] for s in shares]
        if together:
            for proc in [subprocess.Popen(a) for a in argv]:
                proc.wait()
        else:
            for a in argv:
                subprocess.run(a, check=True)

    def timed(run):
        t0, c0 = time.perf_counter(), time.process_time()
        run()
        return time.perf_counter() - t0, time.process_time() - c0

    shares = [balanced_share(files, pairs, 0), balanced_share(files, pairs, 1)]
    for f in files:  # warm-up
        one(f)
    rows = collections.defaultdict(list)
    for _ in range(rounds):
        wall, cpu = timed(lambda: [one(f) for s in shares for f in s])
        rows["serial"].append(wall)
        rows["cpu_serial"].append(cpu)
        wall, cpu = timed(lambda: in_threads(shares))
        rows["threads"].append(wall)
        rows["cpu_threads"].append(cpu)
        rows["proc_serial"].append(timed(lambda: in_processes(shares, False))[0])
        rows["proc_together"].append(timed(lambda: in_processes(shares, True))[0])
        alone = [timed(lambda f=f: one(f))[0] for f in files]
        rows["file_serial"].append(sum(alone))
        rows["file_bound"].append(sum(alone) / max(alone))
        rows["file_threads"].append(timed(lambda: in_threads([[f] for f in files]))[0])
    thread_speedup = [s / p for s, p in zip(rows["serial"], rows["threads"])]
    process_speedup = [s / p for s, p in zip(rows["proc_serial"], rows["proc_together"])]
    cores = [c / w for c, w in zip(rows["cpu_threads"], rows["threads"])]
    file_speedup = [s / p for s, p in zip(rows["file_serial"], rows["file_threads"])]
    names = ", ".join(pathlib.Path(f).name for f in files)
    return ["\n## Two threads\n",
            f"`extract_text` of {names}. Balanced: each of two workers reads both files "
            f"{pairs} times (alternating, in opposite orders); one thread reads both shares in "
            "sequence. For comparison the same shares are read by two processes, which share "
            "nothing, so their speed-up is what the machine's free cores allow (the processes' "
            "times include starting the interpreter). Wall seconds, median of "
            f"{rounds} rounds (min-max); CPU seconds of the process for the threads; cores "
            "busy = CPU / wall while both threads ran. Other work on a shared machine slows "
            "single rounds, one leg or the other: the best times' speed-up (fastest one-thread "
            "round over fastest two-thread round) is given beside the median of the rounds' own.\n",
            "| one thread | two threads | thread speed-up | of best times | CPU one thread | CPU two threads | cores busy | two processes: speed-up | of best times |",
            "|---|---|---|---|---|---|---|---|---|",
            f"| {spread(rows['serial'])} | {spread(rows['threads'])} | {ratio_spread(thread_speedup)} | "
            f"{min(rows['serial']) / min(rows['threads']):.2f} | "
            f"{spread(rows['cpu_serial'])} | {spread(rows['cpu_threads'])} | {ratio_spread(cores)} | "
            f"{ratio_spread(process_speedup)} | {min(rows['proc_serial']) / min(rows['proc_together']):.2f} |",
            "\nOne file per thread: each file read once by its own thread, against both read "
            "one after the other. The files' costs differ, so the speed-up is bounded by "
            "(a + b) / max(a, b), measured from the serial reads of the same round.\n",
            "| one thread | two threads | speed-up | bound | speed-up / bound |",
            "|---|---|---|---|---|",
            f"| {spread(rows['file_serial'])} | {spread(rows['file_threads'])} | "
            f"{ratio_spread(file_speedup)} | {ratio_spread(rows['file_bound'])} | "
            f"{ratio_spread([s / b for s, b in zip(file_speedup, rows['file_bound'])])} |"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--threads", nargs=2, metavar="PDF")
    ap.add_argument("--thread-rounds", type=int, default=5)
    ap.add_argument("--thread-pairs", type=int, default=2)
    ap.add_argument("--floor", metavar="PROGRAM", help="bench_floor, for the library's floor per producer")
    ap.add_argument("--out")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    docs = documents(corpus)
    if not docs:
        print(f"no PDF in {corpus}", file=sys.stderr)
        return 1
    lines = []
    if args.rounds > 0:  # --rounds 0 --threads A B: the threads alone
        pages = page_counts(docs)
        times = measure(docs, args.rounds)
        lines = report(docs, pages, times, args.rounds, corpus)
        if args.floor:
            lines += floor_report(docs, times, floor_times(docs, args.floor, args.rounds))
    if args.threads:
        lines += threads_report(args.threads, args.thread_rounds, args.thread_pairs)
    text = "\n".join(lines) + "\n"
    if args.out:
        pathlib.Path(args.out).write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
