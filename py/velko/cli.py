"""The `velko` command (also `python -m velko`).

    velko FILE.pdf [-o OUT] [--format text|json|html] [--pages 2-5,9] [--ocr-pages]
                   [--password PASSWORD]
    velko batch INPUTS... --out pages.parquet|pages.jsonl [--workers N] [--scheduler ADDRESS]

Exit status: 0 success, 1 a PDF (or an input) could not be read, 2 a usage error (a bad
option, a page range the document does not have, an output that cannot be written).
Messages go to stderr, never a traceback for a bad file.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import stat
import sys
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

if TYPE_CHECKING:  # pragma: no cover
    from . import Document

Range = Tuple[int, Optional[int]]

EXIT_OK = 0
EXIT_UNREADABLE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

PROG = "velko"


class UsageError(Exception):
    """A mistake in the command line, reported with exit status 2."""


class Unreadable(Exception):
    """An input that could not be read, reported with exit status 1."""


# --- page ranges ---------------------------------------------------------------------------


def parse_pages(spec: str) -> List[Range]:
    """The ranges of a --pages value such as "2-5,9,12-": (first, last) pairs, 1-based and
    inclusive, last None for "to the end". UsageError for anything malformed."""
    ranges: List[Range] = []
    for part in spec.split(","):
        item = part.strip()
        # Any decimal digits, so that Arabic-Indic page numbers work as well.
        m = re.fullmatch(r"(\d+)(?:(-)(\d*))?", item)
        if not m:
            raise UsageError(f"--pages: {item!r} is not a page number or a range like 2-5")
        first = int(m[1])
        last = first if not m[2] else (int(m[3]) if m[3] else None)
        if first < 1 or last == 0:
            raise UsageError(f"--pages: pages are numbered from 1, not {item!r}")
        if last is not None and last < first:
            raise UsageError(f"--pages: the range {item!r} runs backwards")
        ranges.append((first, last))
    return ranges


def select_pages(ranges: Sequence[Range], page_count: int) -> List[int]:
    """The page numbers the ranges name, in document order, each once. UsageError when a
    range reaches beyond the document's last page."""
    chosen: set[int] = set()
    for first, last in ranges:
        end = page_count if last is None else last
        if max(first, end) > page_count:
            shown = f"{first}-{last}" if last is not None and last != first else str(first)
            raise UsageError(f"--pages: page {shown} is beyond the document's last page ({page_count})")
        chosen.update(range(first, end + 1))
    return sorted(chosen)


# --- one file ------------------------------------------------------------------------------


def open_document(path: str, password: Optional[str]) -> "Document":
    """The Document of a path ("-" for standard input); Unreadable when it cannot be read."""
    import velko

    try:
        if path == "-":
            return velko.Document.from_bytes(sys.stdin.buffer.read(), password=password)
        if password is None:
            return velko.Document(path)
        return velko.Document.from_bytes(read_regular_file(path), password=password)
    except velko.PasswordError:
        if password is None:
            raise Unreadable(f"{path}: the file is encrypted: give its password with --password") from None
        raise Unreadable(f"{path}: wrong password") from None
    except (velko.VelkoError, OSError) as e:
        message = str(e)
        # The engine's messages usually name the file already.
        raise Unreadable(message if path in message else f"{path}: {message}") from None


def read_regular_file(path: str) -> bytes:
    # As the engine does for paths: only a regular file is read (not a FIFO that may never
    # end, not a device), without blocking on the open.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise OSError(f"could not read `{path}`: Is a directory")
        if not stat.S_ISREG(info.st_mode):
            raise OSError(f"could not read `{path}`: not a regular file")
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def render(doc: "Document", fmt: str, ocr_pages: bool) -> str:
    if ocr_pages:
        return "".join(f"{n}\n" for n in doc.pages_needing_ocr)
    if fmt == "json":
        out = doc.to_json()
    elif fmt == "html":
        out = doc.to_html()
    else:
        out = doc.text
    return out if out.endswith("\n") or not out else out + "\n"


def write_output(data: str, out: Optional[str]) -> None:
    encoded = data.encode("utf-8")
    if out is None or out == "-":
        sys.stdout.buffer.write(encoded)
        sys.stdout.buffer.flush()
        return
    try:
        with open(out, "wb") as f:
            f.write(encoded)
    except OSError as e:
        raise UsageError(f"cannot write {out}: {e.strerror or e}") from None


def extract_command(args: argparse.Namespace) -> int:
    ranges = parse_pages(args.pages) if args.pages is not None else None
    doc = open_document(args.file, args.password)
    if ranges is not None:
        doc = doc._select_pages(select_pages(ranges, len(doc)))
    if not args.ocr_pages and args.format == "text" and doc.pages_needing_ocr:
        numbers = ", ".join(str(n) for n in doc.pages_needing_ocr)
        print(f"{PROG}: {args.file}: left out page(s) {numbers}, which need OCR", file=sys.stderr)
    write_output(render(doc, args.format, args.ocr_pages), args.out)
    return EXIT_OK


def extract_parser() -> argparse.ArgumentParser:
    from . import __version__

    p = argparse.ArgumentParser(
        prog=PROG,
        description="Extract the text of an Arabic (or any) PDF from its own text layer, "
                    "without OCR. Pages whose text cannot be trusted are left out of the "
                    "text and listed on stderr; --ocr-pages lists them.",
        epilog="To read many PDFs into a table: velko batch --help",
    )
    p.add_argument("file", metavar="FILE.pdf", help='the PDF ("-" for standard input)')
    p.add_argument("-o", "--out", metavar="OUT", help="write here instead of standard output")
    p.add_argument("-f", "--format", choices=("text", "json", "html"), default="text",
                   help="text (default), the document as JSON, or a standalone HTML page")
    p.add_argument("-p", "--pages", metavar="RANGES",
                   help="only these pages, 1-based: 2-5,9 or 12- (to the end); "
                        "output in document order")
    p.add_argument("--ocr-pages", action="store_true",
                   help="list the numbers of the pages that need OCR, one a line, instead")
    p.add_argument("--password", help="the user or owner password of an encrypted PDF")
    p.add_argument("-V", "--version", action="version", version=f"{PROG} {__version__}")
    return p


# --- batches -------------------------------------------------------------------------------


def batch_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=f"{PROG} batch",
        description="Read every PDF under the inputs into one table, a row per page: file, "
                    "page, text, verdict, confidence, reasons, error. A file that cannot be "
                    "read gives one row with its error and the batch goes on. Files the "
                    "output already has rows for are skipped, so an interrupted batch "
                    "resumes where it stopped.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="PDF files, or directories searched recursively for *.pdf")
    p.add_argument("--out", required=True, metavar="OUT",
                   help="pages.parquet (Parquet, needs pyarrow) or pages.jsonl (JSON lines)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("-w", "--workers", type=positive_int, metavar="N",
                       help="worker processes on this machine (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS "
                            "(tcp://host:8786); the workers read the files by the same paths")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def positive_int(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {n}")
    return n


def batch_command(args: argparse.Namespace) -> int:
    from . import batch

    try:
        batch.output_format(args.out)
    except ValueError as e:
        raise UsageError(str(e)) from None
    missing = [i for i in args.inputs if not os.path.exists(i)]
    if missing:
        raise UsageError(f"no such file or directory: {missing[0]}")
    needs = []
    if batch.output_format(args.out) == "parquet" and not _importable("pyarrow"):
        needs.append("pyarrow (for Parquet output)")
    if args.scheduler and not _importable("distributed"):
        needs.append("dask[distributed] (for --scheduler)")
    if needs:
        raise UsageError(f"missing {', '.join(needs)}: pip install 'velko[batch]'")
    progress = False if args.no_progress else None
    try:
        summary = batch.run_batch(args.inputs, args.out, workers=args.workers,
                                  scheduler=args.scheduler, progress=progress)
    except OSError as e:
        raise UsageError(f"cannot write {args.out}: {e.strerror or e}") from None
    except batch.WorkersCannotStart as e:
        print(f"{PROG} batch: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
    parts = [f"{summary.files} file(s) read", f"{summary.pages} page(s)"]
    if summary.errors:
        parts.append(f"{summary.errors} file(s) could not be read (see the error column)")
    if summary.skipped:
        parts.append(f"{summary.skipped} already in {args.out} skipped")
    print(f"{PROG} batch: {', '.join(parts)}; rows in {args.out}", file=sys.stderr)
    return EXIT_OK


def _importable(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


# --- entry point ---------------------------------------------------------------------------


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        # "batch" as the first word is the subcommand; a file of that name is ./batch.
        if argv[:1] == ["batch"]:
            return batch_command(batch_parser().parse_args(argv[1:]))
        return extract_command(extract_parser().parse_args(argv))
    except UsageError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except Unreadable as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`velko f.pdf | head`): nothing more to say to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE


def run() -> None:
    """The console script."""
    sys.exit(main())
