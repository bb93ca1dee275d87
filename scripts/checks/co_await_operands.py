#!/usr/bin/env python3
"""Finds a co_await in an arm of a conditional expression (`c ? co_await a() : co_await b()`).

g++ 12 destroys the result of such an expression once more than it constructs it: a returned
shared_ptr is released twice and frees its object under another owner (the QUIC endpoint's
receive loop ran on a freed endpoint that way). Await first, or choose the awaitable before
awaiting it. Comments and literals are ignored; a co_await in the condition itself is allowed.

Usage: co_await_operands.py <source-root>   (exit 0 when no source has one)
"""
import pathlib
import re
import sys

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def blank(match):
    # Keeps the line count so that findings name the right line.
    return re.sub(r"[^\n]", " ", match.group(0))


def findings(text):
    code = TOKEN.sub(blank, text)
    out = []
    for statement in re.finditer(r"[^;{}]+", code):
        body = statement.group(0)
        # A lone `?` opens a conditional's arms (`?:` and `??` are not one).
        q = re.search(r"(?<![?:])\?(?![?:])", body)
        if not q:
            continue
        after = body[q.end():]
        hit = re.search(r"\bco_await\b", after)
        if hit:
            line = code.count("\n", 0, statement.start() + q.end() + hit.start()) + 1
            out.append(line)
    return out


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    bad = []
    for path in sorted(root.glob("components/**/*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
            continue
        for line in findings(path.read_text(encoding="utf-8", errors="replace")):
            bad.append(f"{path.relative_to(root)}:{line}: co_await in an arm of ?:")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} conditional expression(s) with a co_await arm; await before choosing")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
