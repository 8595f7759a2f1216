"""The text of the project's documents as a reader sees it, for the tests
that check what the documents show against what the files and the tool do."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# The roff escapes the man page uses, and the characters they print.
_ROFF = (("\\&", ""), ("\\%", ""), ("\\-", "-"), ("\\(aq", "'"),
         ("\\(dq", '"'), ("\\`", "`"), ("\\fI", ""), ("\\fB", ""),
         ("\\fP", ""), ("\\fR", ""))


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


def unroff(text):
    """`text`, a piece of roff source, with its escapes replaced by what
    they print (a backslash for \\e). Raises ValueError on an escape this
    does not know, so that a new one cannot slip past the tests."""
    out = []
    for piece in text.split("\\e"):
        for escape, char in _ROFF:
            piece = piece.replace(escape, char)
        if "\\" in piece:
            raise ValueError("a roff escape unroff() does not know: %r" %
                             piece[piece.index("\\"):][:8])
        out.append(piece)
    return "\\".join(out)


def _arguments(line):
    """The arguments of a roff request line: blank-separated, a quoted one
    may hold blanks ("" in it stands for a quote)."""
    return [a.replace('""', '"') if a.startswith('"') else a
            for a in (m.group(1) if m.group(1) is not None else m.group(2)
                      for m in re.finditer(r'"((?:[^"]|"")*)"?|(\S+)',
                                           line))]


def man_text(roff):
    """The words of a man page as a reader sees them: the font requests
    (.B, .BR, ...) give their arguments (the alternating ones joined without
    a blank), other requests nothing, escapes what they print (unroff)."""
    out = []
    for line in roff.splitlines():
        m = re.match(r"\.([A-Za-z]{1,2})(?: (.*))?$", line)
        if not m:
            out.append(line)
        elif m.group(1) in ("B", "I"):
            out.append(" ".join(_arguments(m.group(2) or "")))
        elif m.group(1) in ("BR", "RB", "BI", "IB", "IR", "RI"):
            out.append("".join(_arguments(m.group(2) or "")))
    return unroff("\n".join(out))


def prose(text):
    """`text` as running words: comment marks ("# ") at the start of a
    line dropped, every run of blanks one blank."""
    text = re.sub(r"(?m)^#+ ?", "", text)
    return " ".join(text.split())
