"""The scoring texts: manual pages read as plain text, and the texts every machine of this kind has."""

import gzip

from zeb_trellis.models.texts import manual_pages, roff_to_text, standard_texts

ROFF = r""".\" a comment
.TH LS "1" "September 2022" "GNU coreutils 9.1" "User Commands"
.SH NAME
ls \- list directory contents
.SH SYNOPSIS
.B ls
[\fI\,OPTION\/\fR]... [\fI\,FILE\/\fR]...
.TP
\fB\-a\fR, \fB\-\-all\fR
do not ignore entries starting with .
.PP
Exit status \(em 0 if OK\&.
"""


def test_roff_becomes_the_text_a_reader_sees():
    assert roff_to_text(ROFF) == ("NAME\nls - list directory contents\nSYNOPSIS\nls\n[OPTION]... [FILE]...\n\n"
                                  "-a, --all\ndo not ignore entries starting with .\nExit status - 0 if OK.\n")


def test_manual_pages_from_a_folder_and_none_without_any(tmp_path):
    with gzip.open(tmp_path / "ls.1.gz", "wt", encoding="utf-8") as f:
        f.write(ROFF)
    assert manual_pages(tmp_path).startswith("NAME\nls - list directory contents")
    assert manual_pages(tmp_path / "absent") is None


def test_the_standard_texts_are_of_several_kinds():
    texts = standard_texts()
    assert "python-reference" in texts and len(texts["python-reference"]) > 100_000
    assert set(texts) <= {"licence", "python-reference", "manual-pages"}
