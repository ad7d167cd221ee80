"""Throughput of `velko batch`: 1 worker process against 2, and the Dask path (a
LocalCluster of 2 worker processes) against the local 2-process path, in the same run.

Each variant runs velko.batch.run_batch, what the command runs, into a fresh JSON-lines
file, over a folder holding COPIES copies of every PDF under the inputs (so that a run
lasts long enough to time). Variants alternate round by round; the median of the rounds
is reported. The Dask cluster is started once, before timing (a cluster outlives batches),
and its start-up time is reported on its own.

    .venv/bin/python bench/batch_bench.py /work/shared/corpus/dev /work/shared/corpus/public \
        --copies 4 --rounds 3

Run with the module importable (PYTHONPATH=build/release/python, or after `make install`).
Timings on a shared machine are noisy: read the ratios, measured in the same run.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

from velko import batch


def prepare(inputs, copies, root):
    files = batch.find_pdfs(inputs)
    for c in range(copies):
        for i, f in enumerate(files):
            shutil.copyfile(f, root / f"{c:02d}-{i:04d}-{pathlib.Path(f).name}")
    return len(files) * copies


def timed(root, out, **how):
    """(wall seconds, CPU seconds of this process, summary)."""
    if out.exists():
        out.unlink()
    cpu = time.process_time()
    start = time.perf_counter()
    summary = batch.run_batch([root], str(out), progress=False, **how)
    return time.perf_counter() - start, time.process_time() - cpu, summary


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--copies", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    from distributed import LocalCluster

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        root = tmp / "pdfs"
        root.mkdir()
        n_files = prepare(args.inputs, args.copies, root)
        start = time.perf_counter()
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=40)
        cluster_start = time.perf_counter() - start
        variants = {
            "local, 1 worker": dict(workers=1),
            "local, 2 workers": dict(workers=2),
            "dask LocalCluster, 2 workers": dict(scheduler=cluster.scheduler_address),
        }
        times = {name: [] for name in variants}
        cpus = {name: [] for name in variants}
        loads = []
        pages = errors = None
        try:
            for r in range(args.rounds):
                order = list(variants) if r % 2 == 0 else list(reversed(variants))
                for name in order:
                    seconds, cpu, summary = timed(root, tmp / "out.jsonl", **variants[name])
                    times[name].append(seconds)
                    cpus[name].append(cpu)
                    loads.append(os.getloadavg()[0])
                    if pages is None:
                        pages, errors = summary.pages, summary.errors
                    assert (summary.pages, summary.errors) == (pages, errors), name
                    print(f"round {r + 1}: {name}: {seconds:.2f} s", file=sys.stderr)
        finally:
            cluster.close()

    print(f"{n_files} files ({args.copies} copies of {n_files // args.copies}), {pages} pages, "
          f"{errors} error rows; {args.rounds} rounds, median shown; "
          f"machine: {os.cpu_count()} cores, 1-minute load average {min(loads):.1f} to "
          f"{max(loads):.1f} after the runs")
    print()
    print("| variant | seconds (median) | pages/s | against local, 2 workers | CPU s of the main process |")
    print("|---|---|---|---|---|")
    base = statistics.median(times["local, 2 workers"])
    for name, ts in times.items():
        m = statistics.median(ts)
        cpu = f"{statistics.median(cpus[name]):.2f}"
        print(f"| {name} | {m:.2f} | {pages / m:.1f} | {m / base:.2f}x the time | {cpu} |")
    one, two = statistics.median(times["local, 1 worker"]), base
    dask = statistics.median(times["dask LocalCluster, 2 workers"])
    print()
    print(f"2 workers against 1: {one / two:.2f}x the throughput")
    print(f"Dask path against the local 2-worker path: {100 * (dask / two - 1):+.0f}% time "
          f"({(dask - two) / n_files * 1000:+.1f} ms per file)")
    print(f"LocalCluster start-up (not in the times above): {cluster_start:.2f} s")


if __name__ == "__main__":
    main()
