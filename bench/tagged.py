#!/usr/bin/env python3
"""Tagged documents: the structure tree's reading order against the geometric one.

For every tagged document of a corpus folder (NAME.json says "tagged": true) that has a
NAME.txt ground truth, velko's text as extracted (pages the tree covers laid out in the
tree's order) is scored against the text of the same file rewritten without its structure
tree (every page laid out by geometry), with the normalisation and character error rate of
bench/accuracy.py. It also lists, per document, the pages velko laid out from the tree.

With --big N it concatenates one tagged document to N pages (bench_structure concat, which
carries the structure tree along: the qpdf tool's page concatenation drops it) and reports
what reading the structure tree costs: one read of the whole tree, and Document::open of the
file against the same file without its tree. Times are processor time (steadier than wall time on a
shared machine), also shown as ratios against pdftotext measured in the same run.

With --baseline CMD (a command that prints the same dump as `bench_structure dump`, built
from another revision) it also checks that the untagged documents come out exactly as
before: every page's blocks, lines and boxes, verdict and confidence.

    python bench/tagged.py [--corpus DIR] [--big 1000] [--baseline CMD] [--out FILE]

Needs the C++ program bench_structure (built with the project).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from accuracy import edit_distance, normalise  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def cer(pred: str, truth: str) -> float:
    return edit_distance(normalise(pred), truth) / max(len(truth), 1)


def accuracy_section(corpus: pathlib.Path, program: pathlib.Path) -> list[str]:
    docs = []
    for meta_path in sorted(corpus.glob("*.json")):
        meta = json.loads(meta_path.read_text())
        pdf, txt = meta_path.with_suffix(".pdf"), meta_path.with_suffix(".txt")
        if meta.get("tagged") and pdf.exists() and txt.exists():
            docs.append((pdf, normalise(txt.read_text(encoding="utf-8"))))
    out = [f"## Tagged documents of {corpus.name}: tree order against geometric order\n"]
    out.append("CER = edit distance / ground-truth length after the normalisation of")
    out.append("bench/accuracy.py. \"geometric\" is the same file rewritten without its")
    out.append("/StructTreeRoot. A page counts as covered by the tree when velko laid it out")
    out.append("from the tree (`Page.tagged`).\n")
    out.append("| document | pages | pages from the tree | CER tree order | CER geometric | difference |")
    out.append("|---|---|---|---|---|---|")
    worse = 0
    for pdf, truth in docs:
        run = subprocess.run([str(program), "texts", str(pdf)], capture_output=True, text=True)
        if run.returncode != 0:
            out.append(f"| {pdf.stem} | failed: {run.stderr.strip()} | | | | |")
            continue
        r = json.loads(run.stdout)
        pages = r["pages"]
        tagged = [i + 1 for i, p in enumerate(pages) if p["tagged"]]
        c_tree = cer(r["document_text"], truth)
        c_geo = cer(r["geometric_text"], truth)
        worse += c_tree > c_geo
        out.append(
            f"| {pdf.stem} | {len(pages)} | {tagged} | {100 * c_tree:.2f}% | {100 * c_geo:.2f}% "
            f"| {100 * (c_tree - c_geo):+.2f} |"
        )
    out.append(f"\nDocuments where the tree's order reads worse than geometry: {worse} of {len(docs)}.")
    return out


def untagged_section(corpus: pathlib.Path, program: pathlib.Path, baseline: str) -> list[str]:
    pdfs = []
    for pdf in sorted(corpus.glob("*.pdf")):
        meta = pdf.with_suffix(".json")
        if not (meta.exists() and json.loads(meta.read_text()).get("tagged")):
            pdfs.append(pdf)
    out = ["## Untagged documents against the baseline\n"]
    out.append(f"Baseline: `{baseline}`. Compared: each page's tagged flag, verdict, confidence, "
               "block texts, and lines with their boxes.\n")
    changed = []
    for pdf in pdfs:
        now = subprocess.run([str(program), "dump", str(pdf)], capture_output=True).stdout
        before = subprocess.run([*shlex.split(baseline), str(pdf)], capture_output=True).stdout
        if now != before:
            changed.append(pdf.stem)
    out.append(f"{len(pdfs) - len(changed)} of {len(pdfs)} untagged documents identical"
               + (f"; changed: {', '.join(changed)}." if changed else "."))
    return out


def timed(cmd: list[str], repeat: int) -> float:
    """Best processor time (user + system) of the command over `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(cmd, capture_output=True, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = min(best, used)
    return best


def cost_section(source: pathlib.Path, copies: int, program: pathlib.Path, repeat: int) -> list[str]:
    with tempfile.TemporaryDirectory() as tmp:
        big = pathlib.Path(tmp) / "big.pdf"
        subprocess.run([str(program), "concat", str(source), str(copies), str(big)],
                       check=True, capture_output=True)
        run = subprocess.run([str(program), "cost", str(big), str(repeat)], capture_output=True,
                             text=True, check=True)
        r = json.loads(run.stdout)
        peer = None
        if shutil.which("pdftotext"):
            peer = timed(["pdftotext", "-enc", "UTF-8", str(big), "-"], repeat)
    pages = r["pages"]
    out = [f"## Cost of the structure tree: {source.stem}\n"]
    out.append(f"`{source.name}` concatenated {copies} times, structure tree included: "
               f"{pages} pages, {r['elements']} structure elements, {r['tagged_pages']} pages "
               f"laid out from the tree. Best of {repeat} runs each.\n")
    out.append("| measure | seconds | per page (ms) | ratio to pdftotext |")
    out.append("|---|---|---|---|")

    def row(name: str, s: float) -> None:
        ratio = f"{s / peer:.2f}" if peer else "n/a"
        out.append(f"| {name} | {s:.4f} | {1000 * s / max(pages, 1):.3f} | {ratio} |")

    row("open the file (`Pdf::open`)", r["pdf_open_s"])
    row("read the whole structure tree once (`Pdf::structure`)", r["structure_s"])
    row("read it again from the open file (objects already parsed)", r["structure_again_s"])
    row("`Document::open`, tagged", r["document_open_s"])
    row("`Document::open`, same file without its tree", r["document_open_without_tree_s"])
    if peer:
        row("pdftotext (peer, same run)", peer)
    extra = r["document_open_s"] - r["document_open_without_tree_s"]
    out.append("")
    out.append(f"With its tree the document costs {1000 * extra:+.1f} ms "
               f"({100 * extra / r['document_open_without_tree_s']:+.1f} %) against the same file "
               f"without it; one read of the tree is {1000 * r['structure_s']:.1f} ms. Read per "
               f"page, even from the already parsed objects, it would add about "
               f"{pages * r['structure_again_s']:.1f} s ({pages} x "
               f"{1000 * r['structure_again_s']:.1f} ms), i.e. the whole document's time "
               f"{pages * r['structure_again_s'] / r['document_open_s']:.0f} times over.")
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "bench" / "bench_structure"))
    ap.add_argument("--big", type=int, default=0, help="pages of the concatenated document")
    ap.add_argument("--big-source", default="headings_lo_tagged.pdf,prose_chromium.pdf",
                    help="the corpus documents to concatenate, comma-separated (one report each)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", help="dump command of another revision, for untagged documents")
    ap.add_argument("--out", help="write the markdown report here as well")
    args = ap.parse_args()

    program = pathlib.Path(args.program)
    if not program.exists():
        print(f"build bench_structure first ({program} is missing)", file=sys.stderr)
        return 1
    corpus = pathlib.Path(args.corpus)
    out = ["# Tagged PDFs: the document's own reading order\n"]
    out += accuracy_section(corpus, program)
    if args.baseline:
        out.append("")
        out += untagged_section(corpus, program, args.baseline)
    for name in args.big_source.split(",") if args.big else []:
        source = corpus / name
        pages_each = int(json.loads(source.with_suffix(".json").read_text()).get("pages", 1))
        copies = max(1, args.big // pages_each)
        out.append("")
        out += cost_section(source, copies, program, args.repeat)
    report = "\n".join(out) + "\n"
    print(report)
    if args.out:
        pathlib.Path(args.out).write_text(report, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
