"""Many PDFs at once: one row per page, on this machine's cores or on a Dask cluster.

Every row is a dict with the keys of `COLUMNS`:

- ``file``: the PDF's path, as found under the inputs;
- ``page``: the 1-based page number (``None`` on an error row);
- ``text``: the page's text, also for pages needing OCR (``None`` on an error row);
- ``verdict``: ``"ok"``, ``"degraded"`` or ``"needs_ocr"``; ``confidence``: 0.0 to 1.0;
  ``reasons``: why the verdict is not ``"ok"`` (``None`` / ``[]`` on an error row);
- ``error``: ``None``, or why the file could not be read at all. A file that cannot be read
  gives one error row and never stops the batch.

On a Dask cluster::

    import velko.batch
    bag = velko.batch.pages_bag(["archive/"])        # a dask.bag of rows
    frame = velko.batch.pages_dataframe(["archive/"])  # a dask.dataframe, one row per page

The files are listed where this runs and read where the workers run, so the workers must
see them under the same paths (a shared file system).
"""

from __future__ import annotations

import concurrent.futures
import importlib
import json
import multiprocessing
import os
import pathlib
import re
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, cast

if TYPE_CHECKING:  # pragma: no cover
    import dask.bag
    import dask.dataframe

Row = Dict[str, Any]


def _optional(name: str) -> Any:
    """A module of one of the optional dependencies (pyarrow, tqdm, dask), imported when
    first needed so that the rest of velko works without them."""
    return importlib.import_module(name)

COLUMNS = ("file", "page", "text", "verdict", "confidence", "reasons", "error")

# Parquet row groups are written once this many rows are waiting: big enough for readers to
# scan efficiently, small enough that a batch of long documents stays within memory.
ROW_GROUP_ROWS = 4096
# Files handed to the worker processes ahead of the ones they are reading, per worker. A
# worker that dies takes the files in its queue with it; they are then read again one by
# one, so the queue is kept short.
QUEUED_PER_WORKER = 2
# On a Dask cluster, files go to the workers in runs of at most this many per task, and at
# least this many tasks per worker when there are files enough: a task costs the scheduler
# a few milliseconds, as much as reading a small PDF, while a few tasks per worker still
# spread uneven files evenly.
MAX_FILES_PER_TASK = 16
TASKS_PER_WORKER = 8


# --- finding the files and reading one -----------------------------------------------------


def find_pdfs(inputs: Iterable[str | os.PathLike[str]]) -> List[str]:
    """Every PDF under the inputs: a file is taken as it is (whatever its name), a directory
    is searched recursively for names ending in .pdf (any case), in sorted order. A file
    reached twice is listed once. FileNotFoundError for an input that does not exist."""
    found: List[str] = []
    seen = set()
    for item in inputs:
        path = os.fspath(item)
        if os.path.isdir(path):
            names: List[str] = []
            for root, dirs, files in os.walk(path):
                dirs.sort()
                names.extend(os.path.join(root, f) for f in files if f.lower().endswith(".pdf"))
            candidates = sorted(names)
        elif os.path.exists(path):
            candidates = [path]
        else:
            raise FileNotFoundError(f"no such file or directory: {path}")
        for c in candidates:
            key = os.path.realpath(c)
            if key not in seen:
                seen.add(key)
                found.append(c)
    return found


def row_path(text: str) -> str:
    """A path (or a message quoting one) as rows hold it: as it is, except that bytes of a
    file name that are not UTF-8 (which neither Parquet nor JSON text can hold) are
    written as \\xNN escapes."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return os.fsencode(text).decode("utf-8", "backslashreplace")


def error_row(path: str, message: str) -> Row:
    return {"file": row_path(path), "page": None, "text": None, "verdict": None, "confidence": None,
            "reasons": [], "error": message}


def file_rows(path: str) -> List[Row]:
    """The rows of one PDF: one per page, or one error row when the file cannot be read."""
    from . import Document, VelkoError

    try:
        doc = Document(path)
    except (VelkoError, OSError) as e:
        return [error_row(path, row_path(str(e)))]
    except Exception as e:  # anything else the file provokes stays this file's problem
        return [error_row(path, f"{type(e).__name__}: {e}")]
    return [
        {"file": row_path(path), "page": page.number, "text": page.text, "verdict": page.verdict,
         "confidence": page.confidence, "reasons": page.reasons, "error": None}
        for page in doc.pages
    ]


# --- output files -------------------------------------------------------------------------


def output_format(out: str) -> str:
    """"parquet" or "jsonl", from the output's name; ValueError for anything else."""
    suffix = pathlib.Path(out).suffix.lower()
    if suffix in (".parquet", ".pq"):
        return "parquet"
    if suffix in (".jsonl", ".ndjson"):
        return "jsonl"
    raise ValueError(f"the output must end in .parquet or .jsonl, not {out!r}")


def _arrow_schema() -> Any:
    pa = _optional("pyarrow")
    return pa.schema([
        ("file", pa.string()), ("page", pa.int32()), ("text", pa.string()),
        ("verdict", pa.string()), ("confidence", pa.float64()),
        ("reasons", pa.list_(pa.string())), ("error", pa.string()),
    ])


def _scan_jsonl(out: str) -> Tuple[Set[str], Optional[int]]:
    """The files a JSONL output has rows for, and where to cut it when its last line was
    cut short (the batch was killed while writing it): before the rows of the file being
    written then, which is read again. Read line by line, never whole."""
    done: Set[str] = set()
    group_start, group_file, offset = 0, None, 0
    with open(out, "rb") as f:
        for line in f:
            if not line.endswith(b"\n"):
                # The rows of one file are written together: those before the cut line
                # go too when they are of its file, or when its file cannot be told.
                name = _leading_file(line)
                if name is not None and name != group_file:
                    return done, offset
                done.discard(group_file)
                return done, group_start
            try:
                name = json.loads(line)["file"]
            except (ValueError, KeyError, TypeError):
                name = None
            if name != group_file:
                group_start, group_file = offset, name
            if name is not None:
                done.add(name)
            offset += len(line)
    return done, None


def _leading_file(line: bytes) -> Optional[str]:
    """The file named at the start of a JSONL row (its first key), even when the row is cut
    short after it; None when that much is not there."""
    m = re.match(rb'\{"file": ("(?:[^"\\]|\\.)*")', line)
    try:
        return json.loads(m[1]) if m else None
    except ValueError:
        return None


def done_files(out: str) -> Set[str]:
    """The files an output written earlier has rows for (none when it does not exist). A
    JSONL output whose last line was cut short is cut back to before that file's rows."""
    if not os.path.exists(out):
        return set()
    if output_format(out) == "parquet":
        pq = _optional("pyarrow.parquet")
        return set(pq.read_table(out, columns=["file"]).column("file").to_pylist())
    done, cut = _scan_jsonl(out)
    if cut is not None:
        os.truncate(out, cut)
    return done


def read_rows(out: str) -> List[Row]:
    """Every row of an output file (none when it does not exist)."""
    if not os.path.exists(out):
        return []
    if output_format(out) == "parquet":
        rows: List[Row] = _optional("pyarrow.parquet").read_table(out).to_pylist()
        return rows
    with open(out, "rb") as f:
        return [json.loads(line) for line in f if line.endswith(b"\n")]


class JsonlWriter:
    """Appends each file's rows as soon as they are read, so an interrupted (even killed)
    batch keeps every file it finished."""

    def __init__(self, out: str) -> None:
        self.f = open(out, "ab")

    def write(self, rows: List[Row]) -> None:
        data = b"".join(json.dumps(r, ensure_ascii=False).encode("utf-8") + b"\n" for r in rows)
        self.f.write(data)
        self.f.flush()

    def close(self) -> None:
        self.f.close()


class ParquetWriter:
    """Writes the rows of OUT (when it exists) and the new ones into OUT.partial, and puts
    that in place of OUT when closed (at the end of the batch, or when it is interrupted):
    OUT is always a whole Parquet file."""

    def __init__(self, out: str) -> None:
        pq = _optional("pyarrow.parquet")
        self.pa = _optional("pyarrow")
        self.out = out
        self.partial = out + ".partial"
        self.schema = _arrow_schema()
        self.writer = pq.ParquetWriter(self.partial, self.schema, compression="zstd")
        self.pending: List[Row] = []
        if os.path.exists(out):
            for batch in pq.ParquetFile(out).iter_batches():
                self.writer.write_batch(batch.cast(self.schema))

    def write(self, rows: List[Row]) -> None:
        self.pending.extend(rows)
        if len(self.pending) >= ROW_GROUP_ROWS:
            self._flush()

    def _flush(self) -> None:
        if self.pending:
            table = self.pa.Table.from_pylist(self.pending, schema=self.schema)
            self.writer.write_table(table)
            self.pending = []

    def close(self) -> None:
        self._flush()
        self.writer.close()
        os.replace(self.partial, self.out)


def open_writer(out: str) -> Any:
    return ParquetWriter(out) if output_format(out) == "parquet" else JsonlWriter(out)


# --- running on this machine --------------------------------------------------------------


class WorkersCannotStart(RuntimeError):
    """Worker processes die before reading anything: no file is to blame."""


def _pool(workers: int) -> concurrent.futures.ProcessPoolExecutor:
    """A pool whose workers are known to start. A fresh interpreter per worker (no fork of
    a process that may be running threads, such as a progress bar's); a worker that cannot
    even start (its interpreter re-runs a main script that is gone, say) would otherwise
    look like every file killing its worker."""
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context(method))
    try:
        pool.submit(os.getpid).result()
    except concurrent.futures.process.BrokenProcessPool:
        pool.shutdown(wait=True, cancel_futures=True)
        raise WorkersCannotStart(
            "worker processes could not start: a script that runs a batch must start it "
            "under `if __name__ == \"__main__\":` and be a file, not standard input") from None
    return pool


def _dead_worker_row(path: str) -> Row:
    return error_row(path, "the worker process reading this file died")


def run_local(files: Sequence[str], workers: int,
              reader: Callable[[str], List[Row]] = file_rows) -> Iterator[List[Row]]:
    """Each file's rows, as files finish, read by `reader` (a module-level function the
    workers can import) in `workers` processes. A worker that dies
    (a crash in the engine, the out-of-memory killer) breaks the pool; the files it may
    have held are then read again, each alone, and one that kills its worker again is
    recorded as an error row."""
    workers = max(1, workers)
    pending = list(reversed(files))  # taken from the end
    suspects: List[str] = []
    while pending:
        pool = _pool(workers)
        running: Dict[concurrent.futures.Future[List[Row]], str] = {}
        broke = False
        try:
            while (pending and not broke) or running:
                while pending and not broke and len(running) < workers * QUEUED_PER_WORKER:
                    path = pending.pop()
                    try:
                        running[pool.submit(reader, path)] = path
                    except concurrent.futures.process.BrokenProcessPool:
                        pending.append(path)  # never started: read it in the next pool
                        broke = True
                if not running:
                    continue
                for rows, lost in _collect(running):
                    if lost is not None:
                        suspects.append(lost)
                        broke = True
                    else:
                        yield rows
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    # Each file that was in a pool when it broke, alone in a pool of its own.
    for path in suspects:
        pool = _pool(1)
        try:
            yield pool.submit(reader, path).result()
        except concurrent.futures.process.BrokenProcessPool:
            yield [_dead_worker_row(path)]
        finally:
            pool.shutdown(wait=True, cancel_futures=True)


def _collect(running: Dict[concurrent.futures.Future[List[Row]], str]) -> Iterator[Tuple[List[Row], Optional[str]]]:
    """Waits for at least one of the running files, and gives (rows, None) for each file
    read, ([], path) for each lost when the pool broke."""
    done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
    # In the order they were handed out: with one worker, the output's order is the inputs'.
    for fut in [f for f in running if f in done]:
        path = running.pop(fut)
        try:
            yield fut.result(), None
        except concurrent.futures.process.BrokenProcessPool:
            yield [], path


# --- running on a Dask cluster ------------------------------------------------------------


def pages_bag(inputs: Iterable[str | os.PathLike[str]], *, files_per_partition: int = 1) -> "dask.bag.Bag":
    """A Dask bag of the page rows of every PDF under the inputs (see `find_pdfs`), one
    partition per `files_per_partition` files. Nothing is read until it is computed, on
    whatever scheduler is in use (a `dask.distributed.Client` made beforehand sends the
    work to its cluster)."""
    db = _optional("dask.bag")
    files = find_pdfs(inputs)
    if not files:
        return cast("dask.bag.Bag", db.from_sequence([], npartitions=1))
    partitions = max(1, -(-len(files) // max(1, files_per_partition)))
    return cast("dask.bag.Bag", db.from_sequence(files, npartitions=partitions).map(file_rows).flatten())


def pages_dataframe(inputs: Iterable[str | os.PathLike[str]], *, files_per_partition: int = 1) -> "dask.dataframe.DataFrame":
    """The rows of `pages_bag` as a Dask dataframe with the columns of `COLUMNS`, typed as
    in the Parquet output (pyarrow-backed: strings, int32 pages, lists of reasons), so that
    `to_parquet` writes it as it is."""
    delayed = _optional("dask").delayed
    dd = _optional("dask.dataframe")
    bag: Any = pages_bag(inputs, files_per_partition=files_per_partition)
    parts = [delayed(rows_frame)(part) for part in bag.to_delayed()]
    return cast("dask.dataframe.DataFrame", dd.from_delayed(parts, meta=rows_frame([])))


def rows_frame(rows: Iterable[Row]) -> Any:
    """Rows as a pandas DataFrame with pyarrow-backed columns."""
    pd = _optional("pandas")
    table = _optional("pyarrow").Table.from_pylist(list(rows), schema=_arrow_schema())
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def files_rows(paths: Sequence[str]) -> List[List[Row]]:
    """The rows of several files, file by file: one Dask task for a run of small files."""
    return [file_rows(p) for p in paths]


def run_dask(files: Sequence[str], scheduler: str) -> Iterator[List[Row]]:
    """Each file's rows, as files finish, read by the workers of the Dask scheduler at
    `scheduler` (an address such as tcp://host:8786). Files go to the workers in runs (one
    task each, so that scheduling costs little next to reading), a few runs per worker at
    least. A run whose task fails (a worker died on it) is read again file by file; a file
    whose own task fails gives an error row."""
    distributed = _optional("distributed")
    with distributed.Client(scheduler) as client:
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        per_task = max(1, min(MAX_FILES_PER_TASK, len(files) // (workers * TASKS_PER_WORKER)))
        runs = [list(files[i:i + per_task]) for i in range(0, len(files), per_task)]
        pending = distributed.as_completed()
        held = {}
        for run in runs:
            fut = client.submit(files_rows, run, pure=False)
            held[fut.key] = run
            pending.add(fut)
        for fut in pending:
            run = held.pop(fut.key)
            try:
                results: List[List[Row]] = fut.result()
            except Exception as e:  # KilledWorker, or an error raised on the worker
                if len(run) == 1:
                    yield [error_row(run[0], f"{type(e).__name__}: {e}")]
                else:
                    for path in run:
                        alone = client.submit(files_rows, [path], pure=False)
                        held[alone.key] = [path]
                        pending.add(alone)
                continue
            finally:
                fut.release()
            yield from results


# --- the whole batch ----------------------------------------------------------------------


class Summary:
    def __init__(self) -> None:
        self.files = 0
        self.pages = 0
        self.errors = 0
        self.skipped = 0


def run_batch(inputs: Iterable[str | os.PathLike[str]], out: str, *, workers: Optional[int] = None,
              scheduler: Optional[str] = None, progress: Optional[bool] = None,
              on_rows: Optional[Callable[[List[Row]], None]] = None) -> Summary:
    """Reads every PDF under the inputs into `out` (.parquet or .jsonl), skipping the
    files `out` already has rows for. `progress`: a progress bar on stderr (by default
    when stderr is a terminal)."""
    fmt = output_format(out)
    if fmt == "parquet":
        _optional("pyarrow")  # fails before any work when it is missing
    files = find_pdfs(inputs)
    done = done_files(out)
    todo = [f for f in files if row_path(f) not in done]
    summary = Summary()
    summary.skipped = len(files) - len(todo)
    if not todo and os.path.exists(out):
        return summary
    if progress is None:
        progress = sys.stderr.isatty()
    bar = _progress_bar(len(todo), progress)
    writer = open_writer(out)
    try:
        if not todo:
            batches: Iterator[List[Row]] = iter(())
        elif scheduler:
            batches = run_dask(todo, scheduler)
        else:
            batches = run_local(todo, workers or os.cpu_count() or 1)
        for rows in batches:
            writer.write(rows)
            summary.files += 1
            summary.errors += sum(1 for r in rows if r["error"] is not None)
            summary.pages += sum(1 for r in rows if r["error"] is None)
            if on_rows:
                on_rows(rows)
            if bar is not None:
                bar.update(1)
                bar.set_postfix(pages=summary.pages, errors=summary.errors, refresh=False)
    finally:
        if bar is not None:
            bar.close()
        writer.close()
    return summary


def _progress_bar(total: int, enabled: bool) -> Any:
    if not enabled or total == 0:
        return None
    try:
        tqdm = _optional("tqdm").tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)
