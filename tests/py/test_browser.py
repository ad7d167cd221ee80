"""The HTML export rendered in a real browser: headless Chromium lays the sample out, and a
script measuring the laid-out page reports what a reader would see."""

import json
import shutil
import subprocess

import pytest

import velko
from pdfgen import HEADING, TABLE

BROWSER = next((shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome")
                if shutil.which(n)), None)

pytestmark = pytest.mark.skipif(
    BROWSER is None, reason="no Chromium found (scripts/setup.sh installs the Debian package)")

# Runs after layout; writes its findings into the page, which the browser then dumps.
PROBE = """
<script>
window.addEventListener('load', () => {
  const r = {};
  const measure = (name, f) => { try { r[name] = f(); } catch (e) { r[name] = 'error: ' + e; } };
  measure('heading_present', () => document.body.innerText.includes(HEADING));
  measure('h1_direction', () => getComputedStyle(document.querySelector('h1')).direction);
  // Lay out the heading's first and last characters: read right to left, the first one
  // sits to the right of the last, and the line hugs the right edge of its page.
  measure('heading_layout', () => {
    const h1 = document.querySelector('h1');
    const text = h1.firstChild;
    const range = document.createRange();
    range.setStart(text, 0); range.setEnd(text, 1);
    const first = range.getBoundingClientRect();
    range.setStart(text, text.length - 1); range.setEnd(text, text.length);
    const last = range.getBoundingClientRect();
    const section = h1.closest('section').getBoundingClientRect();
    return {first_right_of_last: first.left > last.right,
            flush_right: Math.abs(first.right - section.right) < 30 &&
                         section.right - last.left > section.width / 4};
  });
  measure('table_rows', () => Array.from(document.querySelector('table').rows).map(row =>
      Array.from(row.cells).map(c => [c.tagName, c.innerText.trim(), c.getBoundingClientRect().left])));
  measure('images', () => Array.from(document.images).map(i =>
      [i.alt, i.complete, i.naturalWidth, i.naturalHeight]));
  measure('notes', () => Array.from(document.querySelectorAll('.needs-ocr')).map(n =>
      [n.closest('section').id, n.getBoundingClientRect().height > 0,
       getComputedStyle(n).visibility, getComputedStyle(n).display, n.innerText]));
  const out = document.createElement('pre');
  out.id = 'probe';
  out.textContent = JSON.stringify(r);
  document.body.appendChild(out);
});
</script>
"""


def render(html_path, *extra):
    return subprocess.run(
        [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--virtual-time-budget=5000", *extra, html_path.as_uri()],
        capture_output=True, text=True, timeout=120)


def test_sample_renders_right_to_left_with_table_images_and_notes(sample_document_path, tmp_path):
    doc = velko.Document(sample_document_path)
    page = doc.to_html(title="Sample")
    probe = PROBE.replace("HEADING", json.dumps(HEADING))
    html_path = tmp_path / "sample.html"
    html_path.write_text(page.replace("</body>", probe + "</body>"), encoding="utf-8")
    result = render(html_path, "--dump-dom")
    assert result.returncode == 0, result.stderr[-2000:]
    dom = result.stdout
    start = dom.index('<pre id="probe">') + len('<pre id="probe">')
    found = json.loads(dom[start:dom.index("</pre>", start)].replace("&quot;", '"')
                       .replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&"))

    assert found["heading_present"] is True
    assert found["h1_direction"] == "rtl"
    assert found["heading_layout"] == {"first_right_of_last": True, "flush_right": True}

    rows = found["table_rows"]
    assert isinstance(rows, list), rows
    assert [[cell[1] for cell in row] for row in rows] == TABLE
    assert [[cell[0] for cell in row] for row in rows] == [["TH", "TH"], ["TD", "TD"], ["TD", "TD"]]
    # Column 0 is laid out on the right of column 1 in every row.
    assert all(row[0][2] > row[1][2] for row in rows)

    # Both pages' first images are called Im0: the RGB figure and the scan behind page 2;
    # page 3 shows its JPEG and, last, the image it never draws.
    assert sorted(map(tuple, found["images"])) == [
        ("Im0.png", True, 4, 2), ("Im0.png", True, 8, 8), ("Im1.jpg", True, 16, 8),
        ("Im3.png", True, 1, 1)]

    notes = found["notes"]
    assert isinstance(notes, list), notes
    assert [n[0] for n in notes] == ["page-2", "page-4"]
    for _, shown, visibility, display, text in notes:
        assert shown and visibility == "visible" and display != "none"
        assert text.startswith("No text layer on this page \u2014 it needs OCR.")
