import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import velko
from pdfgen import simple_pdf


def test_module_surface():
    assert velko.__doc__ == "Arabic PDF text extraction without OCR."
    assert issubclass(velko.VelkoError, Exception)
    assert velko.VelkoError.__module__ == "velko"
    assert velko.VelkoError.__qualname__ == "VelkoError"
    assert velko.VelkoError.__doc__ == "Raised when a PDF cannot be parsed."
    assert str(inspect.signature(velko.extract_text)) == "(path)"
    assert velko.extract_text.__doc__ == (
        "Extract a document's text in one call.\n\n"
        "Equivalent to `Document(path).text`, and the simplest way in."
    )


def test_sample_gives_text_for_str_and_path(sample_pdf):
    text = velko.extract_text(str(sample_pdf))
    assert isinstance(text, str)
    assert velko.extract_text(sample_pdf) == text


def test_pathlike_returning_bytes(tmp_path):
    f = tmp_path / "doc.pdf"
    f.write_bytes(simple_pdf([("", "")]))

    class BytesPath:
        def __fspath__(self):
            return os.fsencode(f)

    assert velko.extract_text(BytesPath()) == velko.extract_text(f)


@pytest.mark.parametrize("bad", [5, None, ["a.pdf"], 3.5, object()])
def test_non_path_argument_is_type_error(bad):
    with pytest.raises(TypeError, match="argument 'path' must be str, os.PathLike or a bytes-like"):
        velko.extract_text(bad)


def strided(data):
    """A non-contiguous memoryview whose bytes are `data`."""
    buf = bytearray(2 * len(data))
    buf[::2] = data
    view = memoryview(buf)[::2]
    assert not view.contiguous
    return view


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, strided])
def test_bytes_like_input_reads_as_the_file(sample_pdf, kind):
    expected = velko.extract_text(sample_pdf)
    assert expected
    assert velko.extract_text(kind(sample_pdf.read_bytes())) == expected


def test_bytes_are_a_document_never_a_path(tmp_path):
    # os functions take bytes paths, but here bytes are the PDF itself: a path in bytes is
    # data that is no PDF, and is not looked up on disk.
    f = tmp_path / "doc.pdf"
    f.write_bytes(simple_pdf([("", "")]))
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.extract_text(os.fsencode(f))


def test_missing_file(tmp_path):
    missing = tmp_path / "nope.pdf"
    with pytest.raises(FileNotFoundError) as info:
        velko.extract_text(missing)
    assert str(info.value) == f"could not read `{missing}`: No such file or directory"
    assert info.value.args == (str(info.value),)
    assert info.value.errno is None and info.value.filename is None


def test_directory_is_os_error(tmp_path):
    with pytest.raises(OSError) as info:
        velko.extract_text(tmp_path)
    assert not isinstance(info.value, (FileNotFoundError, PermissionError))
    assert str(info.value) == f"could not read `{tmp_path}`: Is a directory"


@pytest.mark.parametrize(
    "content",
    [b"", b"plain text, not a PDF\n", b"%PDF-1.7\n", simple_pdf([("BT ET", "")])[:40]],
    ids=["empty", "text", "header-only", "truncated"],
)
def test_unparseable_files_are_velko_errors(tmp_path, content):
    f = tmp_path / "bad.pdf"
    f.write_bytes(content)
    with pytest.raises(velko.VelkoError) as info:
        velko.extract_text(f)
    assert str(info.value).startswith("malformed PDF: ")
    # The same bytes given directly fail the same way.
    for data in (content, bytearray(content), memoryview(content)):
        with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
            velko.extract_text(data)


@pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf command not installed")
def test_encrypted_with_user_password(tmp_path):
    plain = tmp_path / "plain.pdf"
    plain.write_bytes(simple_pdf([("BT ET", "")]))
    locked = tmp_path / "locked.pdf"
    subprocess.run(
        ["qpdf", "--encrypt", "user", "owner", "256", "--", str(plain), str(locked)], check=True
    )
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.extract_text(locked)
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.extract_text(locked.read_bytes())
    # Encrypted with an owner password only: opens with the empty user password.
    open_ = tmp_path / "open.pdf"
    subprocess.run(
        ["qpdf", "--encrypt", "", "owner", "256", "--", str(plain), str(open_)], check=True
    )
    assert isinstance(velko.extract_text(open_), str)


def encrypt(plain, out, user, owner="owner", bits="256"):
    # Files with the older RC4 encryption are still common in archives.
    weak = ["--allow-weak-crypto"] if bits != "256" else []
    subprocess.run(["qpdf", *weak, "--encrypt", user, owner, bits, "--", str(plain), str(out)],
                   check=True)
    return out


@pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf command not installed")
@pytest.mark.parametrize("bits", ["256", "128"], ids=["AES-256", "RC4-128"])
def test_passwords(tmp_path, sample_document_path, bits):
    locked = encrypt(sample_document_path, tmp_path / "locked.pdf", "sesame", bits=bits)
    data = locked.read_bytes()
    expected = velko.Document(sample_document_path)
    # Missing or wrong: PasswordError, still a VelkoError with the malformed-PDF text.
    for attempt in (lambda: velko.Document(locked), lambda: velko.extract_text(data),
                    lambda: velko.Document.from_bytes(data),
                    lambda: velko.Document.from_bytes(data, password="Sesame"),
                    lambda: velko.Document.from_bytes(data, password=b"")):
        with pytest.raises(velko.PasswordError, match="^malformed PDF: .*password"):
            attempt()
    # The user or the owner password opens it, as str or bytes, from any buffer.
    for password in ("sesame", b"sesame", "owner"):
        for source in (data, bytearray(data), memoryview(data)):
            doc = velko.Document.from_bytes(source, password=password)
            assert doc.text == expected.text and len(doc) == len(expected)
            assert doc.to_json() == expected.to_json()


def test_damage_is_not_a_password_error():
    with pytest.raises(velko.VelkoError) as info:
        velko.Document.from_bytes(b"%PDF-1.7\nnothing")
    assert type(info.value) is velko.VelkoError
    assert velko.PasswordError.__doc__ == "Raised when an encrypted PDF's password is missing or wrong."
    assert velko.PasswordError.__module__ == "velko" and issubclass(velko.PasswordError, velko.VelkoError)


def test_from_bytes_matches_the_path_form(tmp_path, sample_document_path):
    from_path = velko.Document(sample_document_path)
    from_bytes = velko.Document.from_bytes(sample_document_path.read_bytes())
    assert isinstance(from_bytes, velko.Document)
    assert from_bytes.to_json() == from_path.to_json()
    assert velko.Document.from_bytes(data=strided(sample_document_path.read_bytes())).text == from_path.text
    # Only bytes-like data: a str (a path, or text) is refused, never looked up on disk.
    for bad in (str(sample_document_path), sample_document_path, 3, None):
        with pytest.raises(TypeError, match="argument 'data' must be a bytes-like object"):
            velko.Document.from_bytes(bad)
    with pytest.raises(TypeError, match="argument 'password' must be str, bytes or None"):
        velko.Document.from_bytes(sample_document_path.read_bytes(), password=5)
    with pytest.raises(TypeError):
        velko.Document.from_bytes(sample_document_path.read_bytes(), "positional password")
    # The same errors as the path form for bytes that are no PDF.
    bad = tmp_path / "bad.pdf"
    bad.write_bytes(b"not a pdf")
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.Document(bad)
    with pytest.raises(velko.VelkoError, match="^malformed PDF: "):
        velko.Document.from_bytes(bad.read_bytes())


def test_unreadable_file_is_permission_error(tmp_path):
    f = tmp_path / "secret.pdf"
    f.write_bytes(simple_pdf([("", "")]))
    f.chmod(0)
    if os.geteuid() != 0:
        with pytest.raises(PermissionError) as info:
            velko.extract_text(f)
        assert str(info.value).startswith(f"could not read `{f}`: ")
        return
    # Root reads everything; drop privileges in a child to see the denial.
    tmp_path.chmod(0o755)
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.setgid(65534)
            os.setuid(65534)
            velko.extract_text(f)
            code = 1
        except PermissionError as e:
            code = 0 if str(e) == f"could not read `{f}`: Permission denied" else 2
        except BaseException:
            code = 4
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_zero_page_document(tmp_path):
    f = tmp_path / "empty.pdf"
    f.write_bytes(simple_pdf([]))
    assert velko.extract_text(f) == ""


def arabic_page(writer, content):
    """A page entry using a font whose ToUnicode maps codes 1-3 to beh, teh, kaf."""
    cmap = writer.add_stream("begincmap 3 beginbfchar <01> <0628> <02> <062A> <03> <0643> "
                             "endbfchar endcmap")
    font = writer.add(f"<< /Type /Font /Subtype /TrueType /FirstChar 1 /Widths [500 500 500] "
                      f"/ToUnicode {cmap} 0 R >>")
    return (content, f"/Resources << /Font << /F1 {font} 0 R >> >>")


def test_text_in_logical_order_and_scans_left_out(tmp_path):
    from pdfgen import PdfWriter

    w = PdfWriter()
    text = "BT /F1 12 Tf 100 700 Td <030201> Tj ET"
    data = simple_pdf([("", ""), arabic_page(w, text), arabic_page(w, text)], writer=w)
    f = tmp_path / "doc.pdf"
    f.write_bytes(data)
    # The first page paints nothing and needs OCR: no blank line stands for it.
    assert velko.extract_text(f) == "\u0628\u062a\u0643\n\n\u0628\u062a\u0643"


def test_sample_reads_in_logical_order(sample_pdf):
    text = velko.extract_text(sample_pdf)
    assert text.startswith("التحول الرقمي في المؤسسات العربية\n")
    assert "(Cloud Computing)" in text and "15/03/2024" in text


def test_long_text_is_whole_across_character_widths(tmp_path):
    # Text of several megabytes, first pure ASCII, then with a Latin-1 letter, an Arabic
    # letter and a letter beyond the Basic Multilingual Plane: the module builds the str as
    # the pages come, widening it as they need, and the result is the pages' texts joined,
    # equal (and so of the same width) to the str made at once.
    from pdfgen import PdfWriter

    w = PdfWriter()
    cmap = w.add_stream("begincmap 4 beginbfchar <01> <0061> <02> <00E9> <03> <0628> "
                        "<04> <D83DDE00> endbfchar endcmap")
    font = w.add("<< /Type /Font /Subtype /TrueType /FirstChar 1 /Widths [500 500 500 500] "
                 f"/ToUnicode {cmap} 0 R >>")
    tree, catalog = w.reserve(), w.reserve()

    def page_content(last):
        # 100 lines of 100 letters; the last letter of the last line is `last`.
        lines = [f"BT /F1 6 Tf 20 {760 - 7 * i} Td <{'01' * 99}{last if i == 99 else '01'}> Tj ET"
                 for i in range(100)]
        return w.add_stream("\n".join(lines))

    codes = ("01", "02", "03", "04")
    contents = {code: page_content(code) for code in codes}

    def write(path, order):
        kids = [w.add(f"<< /Type /Page /Parent {tree} 0 R /MediaBox [0 0 612 792] "
                      f"/Contents {contents[code]} 0 R /Resources << /Font << /F1 {font} 0 R >> >> >>")
                for code in order]
        w.set(tree, f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>")
        w.set(catalog, f"<< /Type /Catalog /Pages {tree} 0 R >>")
        path.write_bytes(w.build(catalog))

    write(tmp_path / "one_each.pdf", codes)
    page_texts = dict(zip(codes, (p.text for p in velko.Document(tmp_path / "one_each.pdf").pages)))
    assert page_texts["04"].endswith("\U0001f600")
    # Text is appended a megabyte at a time: made ASCII, widened to Latin-1, grown at that
    # width, then widened at the end to take the Arabic and the wide letter.
    order = ["01"] * 110 + ["02"] + ["01"] * 220 + ["03", "04"] + ["01"] * 3
    f = tmp_path / "long.pdf"
    write(f, order)
    text = velko.extract_text(f)
    assert len(text.encode()) > 3 * 2**20
    assert text == "\n\n".join(page_texts[code] for code in order)
    assert text == velko.extract_text(f.read_bytes())


def forms_painting_forms(levels=4, repeat=20):
    """A page of forms that paint the next level many times, the last showing a long string:
    a small file whose page asks for a great deal of output."""
    from pdfgen import PdfWriter

    w = PdfWriter()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]"
    inner = w.add_stream("BT /F1 1 Tf (" + "x" * 200 + ") Tj ET", f"{form} /Resources << /Font << /F1 {font} 0 R >> >>")
    for _ in range(levels):
        inner = w.add_stream("/X Do " * repeat, f"{form} /Resources << /XObject << /X {inner} 0 R >> >>")
    return simple_pdf([("/X Do", f"/Resources << /XObject << /X {inner} 0 R >> >>")], w)


def test_running_out_of_memory_is_a_velko_error(tmp_path):
    # In a child whose address space leaves little room: the page cannot be read, and the
    # caller learns why through VelkoError rather than a bare MemoryError.
    f = tmp_path / "amplified.pdf"
    f.write_bytes(forms_painting_forms())
    child = r"""
import re, resource, sys, velko
size = int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 48 * 2**20, resource.RLIM_INFINITY))
try:
    velko.extract_text(sys.argv[1])
    print("no error")
except velko.VelkoError as e:
    print("VelkoError:", e)
except MemoryError as e:
    print("MemoryError:", e)
"""
    run = subprocess.run([sys.executable, "-c", child, str(f)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.stdout.strip() == "VelkoError: out of memory while reading page 1", run.stderr


def test_page_of_amplified_forms_is_read_within_budget(tmp_path):
    f = tmp_path / "amplified.pdf"
    f.write_bytes(forms_painting_forms())
    text = velko.extract_text(f)
    # The page stops at its glyph budget rather than painting 32 million glyphs.
    assert 0 < text.count("x") <= 2**18


def test_long_text_is_whole_where_address_space_is_short(tmp_path):
    # A text of several chunks is given generous room only where address space is not
    # limited: a child with a limit that holds the extraction but not that room too still
    # reads the whole document, the same.
    from pdfgen import PdfWriter

    w = PdfWriter()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    line = "BT /F1 2 Tf 10 {y} Td (" + "velko " * 60 + ") Tj ET"
    content = "\n".join(line.format(y=780 - 3 * i) for i in range(250))
    f = tmp_path / "long.pdf"
    f.write_bytes(simple_pdf([(content, f"/Resources << /Font << /F1 {font} 0 R >> >>")] * 40, w))
    expected = velko.extract_text(f)
    assert len(expected) > 3 * 2**20
    child = r"""
import re, resource, sys, velko
size = int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 80 * 2**20, resource.RLIM_INFINITY))
sys.stdout.write(velko.extract_text(sys.argv[1]))
"""
    run = subprocess.run([sys.executable, "-c", child, str(f)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == expected
