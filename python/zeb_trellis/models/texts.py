"""Texts to score a model on, of kinds unlike one another, found on every Debian machine with CPython.

A quantised model calibrated (or fine-tuned) on one kind of text can look
better on that kind than it is: scoring on several kinds the calibration did
not contain tells whether its quality holds.  ``standard_texts`` gives:

- "licence": the Apache License 2.0 text Debian ships (legal prose);
- "python-reference": CPython's own language and library reference topics (``pydoc_data.topics``);
- "manual-pages": the coreutils manual pages, their roff formatting removed.

A text whose files the machine lacks is left out.
"""

from __future__ import annotations

import gzip
import re
from pathlib import Path
from typing import Dict, Optional

LICENCES = Path("/usr/share/common-licenses")
"""Where Debian keeps the licence texts it ships (Apache-2.0, GPL-3, MPL-2.0, ...): prose every machine has."""


def licence(name: str = "Apache-2.0") -> Path:
    """The path of the licence text ``name`` that Debian ships."""
    return LICENCES / name


LICENCE = licence()
MAN_DIR = Path("/usr/share/man/man1")
MAN_PAGES = ("ls", "cp", "mv", "rm", "cat", "sort", "date", "chmod", "head", "tail", "wc", "cut", "tr", "uniq",
             "du", "df", "ln", "mkdir", "touch", "tee", "split", "stat", "dd", "install")
"""Pages of coreutils, which every Debian system has (unless its manual pages were left out)."""


def python_reference() -> str:
    """Every topic of CPython's pydoc reference, in the order of their names."""
    from pydoc_data.topics import topics  # deferred: a large module, read only for this text

    return "\n\n".join(topics[k] for k in sorted(topics))


def roff_to_text(source: str) -> str:
    """A manual page's roff source as plain text: requests and comments dropped, font and character escapes
    replaced by what they print."""
    out = []
    for line in source.splitlines():
        if line.startswith(("'", '.\\"', '\\"')):
            continue
        if line.startswith("."):
            request, _, rest = line.partition(" ")
            if request not in (".B", ".I", ".BR", ".BI", ".IB", ".IR", ".RB", ".RI", ".SH", ".SS", ".TP", ".IP"):
                continue
            line = rest.replace('"', "")
        line = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", line)
        line = line.replace("\\-", "-").replace("\\(em", "-").replace("\\(en", "-").replace("\\e", "\\")
        line = re.sub(r"\\\(..|\\\[[^\]]*\]|\\[&|^%,/]", "", line)
        out.append(line)
    return re.sub(r"\n{3,}", "\n\n", "\n".join(out)).strip() + "\n"


def manual_pages(folder: Path = MAN_DIR) -> Optional[str]:
    """The coreutils manual pages found in ``folder`` as plain text, or None without any."""
    pages = []
    for name in MAN_PAGES:
        path = folder / f"{name}.1.gz"
        if path.is_file():
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                pages.append(roff_to_text(f.read()))
    return "\n".join(pages) if pages else None


def standard_texts() -> Dict[str, str]:
    """The scoring texts this machine has, by name."""
    out: Dict[str, str] = {}
    if LICENCE.is_file():
        out["licence"] = LICENCE.read_text(encoding="utf-8")
    out["python-reference"] = python_reference()
    man = manual_pages()
    if man is not None:
        out["manual-pages"] = man
    return out
