#!/bin/sh
# Fails when a co_await stands in the condition of an if, while, do-while,
# switch or for. g++ 12.2 miscompiles such a coroutine when it has no local
# variable of its own: its ramp writes the frame 8 bytes away from where the
# resumed body reads it, and the first resume jumps through garbage. Await
# into a named variable instead, in the statement before or in the
# condition's own declaration or init-statement:
#     if (auto st = co_await send(...); !st) ...      fine
#     const bool written = co_await tun.write_batch(); fine
#     if (!co_await flush(...)) ...                     refused
set -eu
cd "$(dirname "$0")/.."
python3 - "$@" <<'PY'
import pathlib, re, sys

roots = sys.argv[1:] or ["server", "common", "tests", "bench", "fuzz"]
# Comments and literals, replaced by blanks that keep the line numbers.
lexemes = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
keyword = re.compile(r'\b(if|while|switch|for)\s*(?:constexpr\s*)?\(')
# A condition that declares its variable: `Type name = ...` or `auto [a, b] = ...`.
declaration = re.compile(r'^\s*(?:const\s+)?(?:[\w:]+(?:<[^=]*>)?[\s*&]+\w+|auto\s*&{0,2}\s*\[[^\]]*\])\s*=(?!=)')


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def parts(text, start):
    """The header between the parentheses opened at `start`, split at its
    top-level semicolons, and where it ends."""
    depth, pieces, begin = 0, [], start + 1
    for at in range(start, len(text)):
        c = text[at]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                pieces.append(text[begin:at])
                return pieces
        elif c == ";" and depth == 1:
            pieces.append(text[begin:at])
            begin = at + 1
    return pieces


faults = []
for root in roots:
    for source in sorted(pathlib.Path(root).rglob("*.[ch]pp")):
        text = lexemes.sub(blank, source.read_text())
        for match in keyword.finditer(text):
            header = parts(text, match.end() - 1)
            if match.group(1) == "for":
                # The init-statement may await; the condition and the
                # increment may not. A range-for's range is an initialiser.
                checked = header[1:] if len(header) > 1 else []
            else:
                condition = header[-1] if header else ""
                checked = [] if declaration.match(condition) else [condition]
            if any(re.search(r"\bco_await\b", piece) for piece in checked):
                line = text.count("\n", 0, match.start()) + 1
                faults.append(f"{source}:{line}: co_await in the condition of {match.group(1)}")
for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    print("await into a named variable first (see scripts/check_coroutines.sh)", file=sys.stderr)
sys.exit(1 if faults else 0)
PY
