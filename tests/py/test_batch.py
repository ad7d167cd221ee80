"""`velko batch` and velko.batch: a row per page of every PDF under the inputs, error rows
for files that cannot be read, resuming, worker processes that die, and a Dask cluster."""
import fcntl
import json
import os
import pathlib
import pty
import shutil
import struct
import subprocess
import sys
import termios

import pytest

import velko
from velko import batch, cli
from pdfgen import PdfWriter, sample_document, simple_pdf

ROOT = pathlib.Path(__file__).resolve().parents[2]
FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def latin_document(name, pages):
    w = PdfWriter()
    font = w.add(FONT)
    res = f"/Resources << /Font << /F1 {font} 0 R >> >>"
    return simple_pdf([(f"BT /F1 11 Tf 72 760 Td ({name} page {p}) Tj ET", res)
                       for p in range(1, pages + 1)], w)


@pytest.fixture
def corpus(tmp_path):
    """A folder of PDFs with an unreadable one in the middle (in sorted order) and a file
    that is no PDF by name."""
    root = tmp_path / "corpus"
    (root / "b" / "deeper").mkdir(parents=True)
    (root / "a.pdf").write_bytes(sample_document())
    (root / "b" / "broken.pdf").write_bytes(b"%PDF-1.7\nnot really a PDF")
    (root / "b" / "c.pdf").write_bytes(latin_document("c", 2))
    (root / "b" / "deeper" / "e.pdf").write_bytes(latin_document("e", 3))
    shutil.copy(ROOT / "samples" / "sample-arabic.pdf", root / "d.PDF")
    (root / "notes.txt").write_text("not a PDF by name")
    return root


def expected_rows(files):
    """The rows of the files as the module reads them one by one, in this process."""
    rows = []
    for f in map(str, files):
        try:
            doc = velko.Document(f)
        except velko.VelkoError as e:
            rows.append({"file": f, "page": None, "text": None, "verdict": None,
                         "confidence": None, "reasons": [], "error": str(e)})
            continue
        rows += [{"file": f, "page": p.number, "text": p.text, "verdict": p.verdict,
                  "confidence": p.confidence, "reasons": p.reasons, "error": None}
                 for p in doc.pages]
    return rows


def ordered(rows):
    return sorted(rows, key=lambda r: (r["file"], r["page"] or 0))


def corpus_files(root):
    return [root / "a.pdf", root / "b" / "broken.pdf", root / "b" / "c.pdf",
            root / "b" / "deeper" / "e.pdf", root / "d.PDF"]


def run_cli(capsys, *args):
    code = cli.main([str(a) for a in args])
    return code, capsys.readouterr().err


def test_find_pdfs(corpus):
    files = batch.find_pdfs([corpus])
    assert files == [str(f) for f in corpus_files(corpus)]
    # A file named directly is taken whatever its name; one reached twice is listed once.
    again = batch.find_pdfs([corpus / "notes.txt", corpus / "b", corpus / "b" / "c.pdf"])
    assert again == [str(corpus / "notes.txt")] + [str(f) for f in corpus_files(corpus)[1:4]]
    with pytest.raises(FileNotFoundError):
        batch.find_pdfs([corpus / "missing"])


@pytest.mark.parametrize("name", ["pages.parquet", "pages.jsonl"])
def test_batch_with_a_broken_file_in_the_middle(capsys, corpus, tmp_path, name):
    out = tmp_path / name
    code, err = run_cli(capsys, "batch", corpus, "--out", out, "--workers", "2")
    assert code == 0, err
    rows = batch.read_rows(str(out))
    assert all(tuple(r) == batch.COLUMNS for r in rows)
    assert ordered(rows) == ordered(expected_rows(corpus_files(corpus)))
    (error,) = [r for r in rows if r["error"] is not None]
    assert error["file"] == str(corpus / "b" / "broken.pdf")
    assert error["error"].startswith("malformed PDF: ")
    # Each file's rows together and in page order.
    files = [r["file"] for r in rows]
    assert len({f for f in files}) == sum(1 for a, b in zip([None] + files, files) if a != b)
    for f in set(files):
        pages = [r["page"] for r in rows if r["file"] == f and r["page"] is not None]
        assert pages == sorted(pages)
    assert "5 file(s) read, 10 page(s), 1 file(s) could not be read" in err
    # Standard error is not a terminal here: no progress bar.
    assert "\r" not in err and "file/s" not in err and "it/s" not in err


@pytest.mark.parametrize("name", ["pages.parquet", "pages.jsonl"])
def test_rerun_skips_files_already_done(capsys, corpus, tmp_path, name):
    out = tmp_path / name
    code, _ = run_cli(capsys, "batch", corpus / "a.pdf", corpus / "b", "--out", out, "-w", "2")
    assert code == 0
    first = batch.read_rows(str(out))
    # A file already done is not read again (its damage now would show), a new one is.
    (corpus / "a.pdf").write_bytes(b"damaged since")
    code, err = run_cli(capsys, "batch", corpus, "--out", out, "-w", "2")
    assert code == 0
    assert "1 file(s) read" in err and "4 already in" in err, err
    rows = batch.read_rows(str(out))
    assert rows[:len(first)] == first
    assert ordered(rows[len(first):]) == ordered(expected_rows([corpus / "d.PDF"]))
    # Nothing left to do: the output stays as it is.
    before = out.read_bytes()
    code, err = run_cli(capsys, "batch", corpus, "--out", out, "-w", "2")
    assert code == 0 and "0 file(s) read" in err and "5 already in" in err
    assert out.read_bytes() == before


@pytest.mark.parametrize("last_file, keep, read_again", [
    ("a.pdf", 0.5, 1),    # cut inside the text of a file's last row
    ("a.pdf", 0.02, 1),   # cut before the row names its file
    ("d.PDF", 0.5, 1),    # the cut row is its file's only row
    ("d.PDF", 0.02, 2),   # ... and does not say whose it is: the file before goes too
])
def test_jsonl_cut_short_is_resumed(capsys, corpus, tmp_path, last_file, keep, read_again):
    # A batch killed while writing a file's rows: the last line is cut short. That file's
    # rows are dropped and read again (with the file before it when the cut line does not
    # say whose it is); every other file is kept, and none is there twice.
    out = tmp_path / "pages.jsonl"
    files = [str(f) for f in corpus_files(corpus)]
    last = str(corpus / last_file)
    files = [f for f in files if f != last] + [last]
    assert run_cli(capsys, "batch", *files, "--out", out, "-w", "1")[0] == 0
    whole = out.read_bytes()
    lines = whole.splitlines(keepends=True)
    assert json.loads(lines[-1])["file"] == last
    out.write_bytes(b"".join(lines[:-1]) + lines[-1][: int(len(lines[-1]) * keep)])
    code, err = run_cli(capsys, "batch", *files, "--out", out, "-w", "1")
    assert code == 0
    assert f"{read_again} file(s) read" in err, err
    assert out.read_bytes() == whole


def test_a_worker_that_dies_loses_only_its_file(corpus, tmp_path):
    crash = corpus / "b" / "crash.pdf"
    crash.write_bytes(latin_document("crash", 1))
    files = batch.find_pdfs([corpus])
    from batch_readers import dies_on_crash_files

    rows = [r for got in batch.run_local(files, 2, reader=dies_on_crash_files) for r in got]
    crashed = [r for r in rows if r["file"] == str(crash)]
    assert crashed == [batch.error_row(str(crash), "the worker process reading this file died")]
    assert ordered([r for r in rows if r["file"] != str(crash)]) == ordered(
        expected_rows(corpus_files(corpus)))


@pytest.mark.parametrize("args, message", [
    (["--out", "pages.csv"], "must end in .parquet or .jsonl"),
    (["--workers", "0", "--out", "p.jsonl"], "must be at least 1"),
    (["--out", "p.jsonl", "--workers", "2", "--scheduler", "tcp://x:1"], "not allowed with"),
    ([], "required: --out"),
])
def test_batch_usage_errors(capsys, monkeypatch, corpus, tmp_path, args, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as info:
        code = cli.main(["batch", str(corpus), *args])
        raise SystemExit(code)
    assert info.value.code == 2
    assert message in capsys.readouterr().err
    assert not list(tmp_path.glob("p*.*"))


def test_batch_missing_input_is_a_usage_error(capsys, corpus, tmp_path):
    code, err = run_cli(capsys, "batch", corpus, tmp_path / "missing", "--out", tmp_path / "p.jsonl")
    assert code == 2 and "no such file or directory" in err
    assert not (tmp_path / "p.jsonl").exists()


def test_progress_bar_on_a_terminal(corpus, tmp_path):
    # Standard error on a pseudo-terminal, as when a user runs the command.
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(velko.__file__).parents[1]))
    proc = subprocess.Popen(
        [sys.executable, "-m", "velko", "batch", str(corpus), "--out", str(tmp_path / "p.jsonl"),
         "-w", "1"], stdout=subprocess.DEVNULL, stderr=follower, env=env)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the follower closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    assert proc.wait() == 0
    text = seen.decode("utf-8", "replace")
    assert "5/5" in text and "100%" in text, text


# --- a Dask cluster -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None, silence_logs=40) as c:
        yield c


def test_dask_cluster_gives_the_rows_of_the_local_run(capsys, corpus, tmp_path, cluster):
    local = tmp_path / "local.parquet"
    on_cluster = tmp_path / "cluster.parquet"
    assert run_cli(capsys, "batch", corpus, "--out", local, "-w", "2")[0] == 0
    code, err = run_cli(capsys, "batch", corpus, "--out", on_cluster, "--scheduler",
                        cluster.scheduler_address)
    assert code == 0, err
    assert "5 file(s) read, 10 page(s), 1 file(s) could not be read" in err
    local_rows = ordered(batch.read_rows(str(local)))
    assert ordered(batch.read_rows(str(on_cluster))) == local_rows
    # The Python interface: a bag and a dataframe computed on the cluster.
    from distributed import Client

    with Client(cluster.scheduler_address) as client:
        bag_rows = batch.pages_bag([corpus]).compute()
        frame = batch.pages_dataframe([corpus], files_per_partition=2).compute()
        assert client.scheduler_info()["workers"]  # the work went to the cluster
    assert ordered(bag_rows) == local_rows
    assert list(frame.columns) == list(batch.COLUMNS)
    assert list(frame.dtypes.astype(str)) == list(batch.rows_frame([]).dtypes.astype(str))
    assert sorted(zip(frame["file"], frame["page"].fillna(0))) == [
        (r["file"], r["page"] or 0) for r in local_rows]
    # Resuming works the same way on the cluster.
    (corpus / "new.pdf").write_bytes(latin_document("new", 2))
    code, err = run_cli(capsys, "batch", corpus, "--out", on_cluster, "--scheduler",
                        cluster.scheduler_address)
    assert code == 0 and "1 file(s) read, 2 page(s)" in err and "5 already in" in err, err


def test_workers_that_cannot_start_stop_the_batch(corpus, tmp_path):
    # A program read from standard input: the workers' interpreters cannot re-run it and
    # die at start. That is no file's fault: the batch stops with an error instead of
    # recording every file as one that killed its worker.
    program = (f"import velko.batch\n"
               f"velko.batch.run_batch([{str(corpus)!r}], {str(tmp_path / 'p.jsonl')!r}, workers=2)\n")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(velko.__file__).parents[1]))
    run = subprocess.run([sys.executable, "-"], input=program.encode(), capture_output=True,
                         env=env, cwd=tmp_path, timeout=120)
    assert run.returncode != 0
    assert b"WorkersCannotStart: worker processes could not start" in run.stderr
    assert not (tmp_path / "p.jsonl").exists() or (tmp_path / "p.jsonl").read_bytes() == b""


@pytest.mark.parametrize("name", ["pages.parquet", "pages.jsonl"])
def test_file_names_that_are_not_utf8(capsys, tmp_path, name):
    # Linux file names are bytes; neither Parquet nor JSON text holds bytes that are not
    # UTF-8. Such names are written with \xNN escapes, and resuming still knows the files.
    folder = tmp_path / "in"
    folder.mkdir()
    good = os.path.join(os.fsencode(folder), b"r\xe9sum\xe9.pdf")
    broken = os.path.join(os.fsencode(folder), b"\xff broken.pdf")
    with open(good, "wb") as f:
        f.write(latin_document("resume", 2))
    with open(broken, "wb") as f:
        f.write(b"no PDF")
    out = tmp_path / name
    for run in range(2):
        code, err = run_cli(capsys, "batch", folder, "--out", out, "-w", "1")
        assert code == 0, err
        assert (f"{2 - 2 * run} file(s) read" in err) and (run == 0 or "2 already in" in err), err
    rows = batch.read_rows(str(out))
    assert sorted((r["file"], r["page"]) for r in rows) == [
        (f"{folder}/\\xff broken.pdf", None), (f"{folder}/r\\xe9sum\\xe9.pdf", 1),
        (f"{folder}/r\\xe9sum\\xe9.pdf", 2)]
    (error,) = [r for r in rows if r["error"]]
    assert error["error"].startswith("malformed PDF: ") and "\\xff broken.pdf" in error["error"]
