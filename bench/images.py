#!/usr/bin/env python3
"""Image extraction checked against the corpus metadata and an independent decoder.

For every document of a corpus folder, velko's images (written by the `bench_images`
program) are checked against the metadata `image_list` of NAME.json: every listed image must
be found on its page with the listed size, JPEG streams as `jpg` and everything else as
`png`. Each file velko wrote is then compared with what PyMuPDF (MuPDF) and pypdfium2
(PDFium) make of the same image XObject: a JPEG must be the stored stream byte for byte, a
PNG must decode (with MuPDF's PNG reader) to exactly the samples both libraries decode from
the PDF. The PNG encoding cost per megapixel is measured beside PyMuPDF writing the same
image as PNG in the same run (a ratio: the machine is shared and noisy), and the image
stage's share of `Document::open` shows what documents without images pay for it.

    python bench/images.py [--corpus DIR] [--build build/release] [--out bench/results/images.md]
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import pymupdf
import pypdfium2 as pdfium
import pypdfium2.raw as pdfium_c

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPEAT = 5


def run_json(args: list[str]) -> list[dict]:
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def best_time(fn, repeat: int = REPEAT) -> float:
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def mupdf_images(doc: pymupdf.Document, page_number: int) -> dict[str, int]:
    """Image resource names of a page and their object numbers."""
    return {img[7]: img[0] for img in doc[page_number - 1].get_images(full=True)}


def mupdf_samples(doc: pymupdf.Document, xref: int) -> tuple[int, int, int, bytes]:
    pix = pymupdf.Pixmap(doc, xref)
    if pix.alpha:
        pix = pymupdf.Pixmap(pix, 0)
    return pix.width, pix.height, pix.n, pix.samples


def pdfium_samples(path: str, page_number: int) -> dict[tuple, list[bytes]]:
    """The unrendered samples PDFium decodes for each image object of a page, by size and
    channel count (PDFium does not give resource names), RGB order."""
    out: dict[tuple, list[bytes]] = collections.defaultdict(list)
    pdf = pdfium.PdfDocument(path)
    page = pdf[page_number - 1]
    for obj in page.get_objects(filter=[pdfium_c.FPDF_PAGEOBJ_IMAGE]):
        bitmap = obj.get_bitmap(render=False)
        array = bitmap.to_numpy()
        if array.ndim == 3 and array.shape[2] in (3, 4):
            array = array[:, :, 2::-1] if array.shape[2] == 3 else array[:, :, [2, 1, 0]]
        channels = 1 if array.ndim == 2 else array.shape[2]
        out[(array.shape[1], array.shape[0], channels)].append(array.tobytes())
    pdf.close()
    return out


def compare(ours: bytes, theirs: bytes) -> tuple[bool, int]:
    if ours == theirs:
        return True, 0
    if len(ours) != len(theirs):
        return False, -1
    return False, max(abs(a - b) for a, b in zip(ours, theirs))


def check_documents(exe: str, corpus: pathlib.Path, outdir: str) -> tuple[list[str], dict]:
    lines: list[str] = []
    totals = collections.Counter()
    encode_cost: list[dict] = []
    for meta_path in sorted(corpus.glob("*.json")):
        meta = json.loads(meta_path.read_text())
        listed = meta.get("image_list") or []
        if not listed:
            continue
        pdf_path = str(meta_path.with_suffix(".pdf"))
        dumped = run_json([exe, "dump", outdir, pdf_path])
        doc = pymupdf.open(pdf_path)
        lines.append(f"\n### {meta_path.stem}\n")
        lines.append("| page | listed | found | format | velko file | reference check |")
        lines.append("|---|---|---|---|---|---|")
        used: set[int] = set()
        for item in listed:
            totals["listed"] += 1
            want_format = "jpg" if item["encoding"] == "jpeg" else "png"
            match = None
            for i, d in enumerate(dumped):
                if i in used or d["page"] != item["page"]:
                    continue
                if d["width"] == item["width"] and d["height"] == item["height"]:
                    match = i
                    break
            desc = f'{item["width"]}x{item["height"]} {item["color"]} {item["encoding"]}'
            if match is None:
                lines.append(f'| {item["page"]} | {desc} | **missing** | | | |')
                totals["missing"] += 1
                continue
            used.add(match)
            d = dumped[match]
            totals["found"] += 1
            format_ok = d["format"] == want_format
            totals["right format"] += format_ok
            check = reference_check(doc, pdf_path, d, totals)
            lines.append(
                f'| {item["page"]} | {desc} | {d["name"]} ({d["space"]}, {d["filters"] or "no filter"})'
                f' | {d["format"]}{"" if format_ok else " **wrong**"} | {d["bytes"]} B | {check} |'
            )
        extra = [d for i, d in enumerate(dumped) if i not in used]
        for d in extra:
            lines.append(f'| {d["page"]} | (not listed) | {d["name"]} | {d["format"]} | {d["reason"] or ""} | |')
        totals["not listed"] += len(extra)
    return lines, totals


def reference_check(doc: pymupdf.Document, pdf_path: str, d: dict, totals: collections.Counter) -> str:
    xref = mupdf_images(doc, d["page"]).get(d["name"])
    if xref is None or d["file"] is None:
        return "no reference"
    ours = pathlib.Path(d["file"]).read_bytes()
    if d["format"] == "jpg":
        stored = doc.xref_stream_raw(xref)
        extracted = doc.extract_image(xref)
        same = ours == stored and extracted["ext"] == "jpeg" and extracted["image"] == ours
        totals["jpeg byte-equal"] += same
        return "stored stream, byte for byte" if same else "**bytes differ**"
    png = pymupdf.Pixmap(ours)
    w, h, n, ref = mupdf_samples(doc, xref)
    mu_same, mu_diff = compare(png.samples, ref) if (png.width, png.height, png.n) == (w, h, n) else (False, -1)
    pdfium_refs = pdfium_samples(pdf_path, d["page"]).get((png.width, png.height, png.n), [])
    fx_same = any(compare(png.samples, r)[0] for r in pdfium_refs)
    totals["png pixel-equal (MuPDF)"] += mu_same
    totals["png pixel-equal (PDFium)"] += fx_same
    totals["png"] += 1
    return (
        f'{w * h} px x {n}: MuPDF {"equal" if mu_same else f"differ (max {mu_diff})"}, '
        f'PDFium {"equal" if fx_same else "differ"}'
    )


def encoding_cost(exe: str, corpus: pathlib.Path, rounds: int = 4) -> tuple[list[str], list[float]]:
    """velko's PNG encoding per megapixel beside PyMuPDF writing the same image as PNG. The
    two are measured in alternating rounds and each keeps its best time, so a burst of load
    from other work on the machine does not fall on one side only."""
    lines = [
        "| document | image | megapixels | velko ms/MP | PyMuPDF ms/MP | ratio | velko PNG B | PyMuPDF PNG B |",
        "|---|---|---|---|---|---|---|---|",
    ]
    ratios: list[float] = []
    for meta_path in sorted(corpus.glob("*.json")):
        if not json.loads(meta_path.read_text()).get("image_list"):
            continue
        pdf_path = str(meta_path.with_suffix(".pdf"))
        doc = pymupdf.open(pdf_path)
        ours: dict[str, dict] = {}
        peer: dict[str, float] = collections.defaultdict(lambda: float("inf"))
        for _ in range(rounds):
            for row in run_json([exe, "encode", "--repeat", str(REPEAT), pdf_path]):
                if row["reason"] is None and (
                    row["image"] not in ours or row["seconds"] < ours[row["image"]]["seconds"]
                ):
                    ours[row["image"]] = row
            for label in ours:
                page, name = label.split("-", 1)
                pix = pymupdf.Pixmap(doc, mupdf_images(doc, int(page[1:]))[name])
                peer[label] = min(peer[label], best_time(lambda: pix.tobytes("png")))
        for label, row in ours.items():
            page, name = label.split("-", 1)
            pix = pymupdf.Pixmap(doc, mupdf_images(doc, int(page[1:]))[name])
            mp = row["megapixels"]
            ratio = row["seconds"] / peer[label]
            ratios.append(ratio)
            lines.append(
                f'| {meta_path.stem} | {name} | {mp:.3f} | {1000 * row["seconds_per_mp"]:.2f} | '
                f"{1000 * peer[label] / mp:.2f} | {ratio:.2f} | {row['png_bytes']} | {len(pix.tobytes('png'))} |"
            )
    return lines, ratios


def png_settings(exe: str, corpus: pathlib.Path) -> list[str]:
    """Size and time of every zlib level and row filter, over the corpus images that take
    the PNG path and over the corpus photographs (its JPEGs decoded by MuPDF, kept once each):
    content the PNG path meets when a producer stores a photograph with Flate."""
    pdfs, photos, seen = [], [], set()
    with tempfile.TemporaryDirectory() as tmp:
        for meta_path in sorted(corpus.glob("*.json")):
            if not json.loads(meta_path.read_text()).get("image_list"):
                continue
            pdf_path = meta_path.with_suffix(".pdf")
            pdfs.append(str(pdf_path))
            doc = pymupdf.open(pdf_path)
            for page in doc:
                for img in page.get_images(full=True):
                    if img[8] != "DCTDecode":
                        continue
                    pix = pymupdf.Pixmap(doc, img[0])
                    if pix.samples in seen:
                        continue
                    seen.add(pix.samples)
                    photos.append(f"{tmp}/{meta_path.stem}-{img[7]}.png")
                    pix.save(photos[-1])
        groups = {
            "scans and figures (PNG path)": run_json([exe, "sweep", "--repeat", "3", *pdfs]),
            "photographs (corpus JPEGs, decoded)": run_json([exe, "sweep", "--repeat", "3", *photos]),
        }
    lines = []
    for title, rows in groups.items():
        by_setting: dict[tuple, list[dict]] = collections.defaultdict(list)
        for r in rows:
            by_setting[(r["level"], r["filter"])].append(r)
        base = by_setting[(6, "adaptive")]
        base_bytes = sum(r["bytes"] for r in base)
        base_time = sum(r["seconds"] for r in base)
        lines += [
            f"### {title}",
            "",
            f"{len(base)} images, {sum(r['megapixels'] for r in base):.2f} megapixels; totals over"
            " them, relative to libpng's default (level 6, adaptive filtering).",
            "",
            "| level | row filter | total bytes | size vs default | time vs default | ms per MP |",
            "|---|---|---|---|---|---|",
        ]
        mp = sum(r["megapixels"] for r in base)
        for (level, filt), group in sorted(by_setting.items()):
            b = sum(r["bytes"] for r in group)
            t = sum(r["seconds"] for r in group)
            lines.append(
                f"| {level} | {filt} | {b} | {b / base_bytes:.3f} | {t / base_time:.3f} | {1000 * t / mp:.1f} |"
            )
        lines.append("")
    return lines


def stage_share(exe: str, corpus: pathlib.Path) -> list[str]:
    pdfs = sorted(str(p) for p in corpus.glob("*.pdf"))
    rows = run_json([exe, "stage", "--repeat", "5", *pdfs])
    with_images = [r for r in rows if r["placed_images"]]
    without = [r for r in rows if not r["placed_images"]]
    lines = [
        "| documents | count | open total s | image stage total s | stage share | largest share |",
        "|---|---|---|---|---|---|",
    ]
    for label, group in (("without images", without), ("with images", with_images)):
        if not group:
            continue
        o = sum(r["open_seconds"] for r in group)
        s = sum(r["image_stage_seconds"] for r in group)
        worst = max(group, key=lambda r: r["image_stage_seconds"] / max(r["open_seconds"], 1e-9))
        lines.append(
            f"| {label} | {len(group)} | {o:.3f} | {s:.4f} | {100 * s / o:.2f} % | "
            f"{100 * worst['image_stage_seconds'] / worst['open_seconds']:.2f} % "
            f"({pathlib.Path(worst['pdf']).stem}) |"
        )
    return lines


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "dev"))
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    exe = str(pathlib.Path(args.build) / "bench" / "bench_images")

    out = ["# Image extraction on the dev corpus", ""]
    out.append(f"Command: `python bench/images.py --corpus {corpus}`. Timings are the best of "
               f"{REPEAT} runs on a shared machine; compare only the ratio columns.")
    with tempfile.TemporaryDirectory() as tmp:
        lines, totals = check_documents(exe, corpus, tmp)
    out += ["", "## Every listed image found, right size and format, same pixels", ""]
    out.append(
        f"Listed {totals['listed']}, found {totals['found']} (missing {totals['missing']}), right "
        f"format {totals['right format']}; JPEG streams byte-equal to the stored stream "
        f"{totals['jpeg byte-equal']}; PNGs whose samples equal MuPDF's decoding "
        f"{totals['png pixel-equal (MuPDF)']}/{totals['png']} and PDFium's "
        f"{totals['png pixel-equal (PDFium)']}/{totals['png']}; images not in the metadata "
        f"{totals['not listed']}."
    )
    out += lines
    cost_lines, ratios = encoding_cost(exe, corpus)
    out += ["", "## PNG encoding cost", ""]
    out.append(
        "velko's `encode_samples` (PNG through libpng, level 1, adaptive filtering) beside "
        "PyMuPDF's `Pixmap.tobytes(\"png\")` of the same image, same run. Ratio below 1: "
        f"velko faster. Median ratio {statistics.median(ratios):.2f}."
    )
    out += ["", *cost_lines]
    out += ["", "## Choosing the PNG settings", "", *png_settings(exe, corpus)]
    out += ["", "## Documents without images keep their speed", ""]
    out.append(
        "The image stage alone (resources copied out, placed, passed through or encoded) "
        "beside the whole `Document::open`, every dev document, each the best of 5 (measured "
        "apart, so on a loaded machine the stage can even come out above the whole)."
    )
    out += ["", *stage_share(exe, corpus)]
    text = "\n".join(out) + "\n"
    if args.out:
        pathlib.Path(args.out).write_text(text)
    print(text)
    return 0 if totals["missing"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
