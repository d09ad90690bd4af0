#!/bin/sh
# Fails on the coroutine shapes that g++ 12.2 miscompiles:
#
# - A co_await in the condition of an if, while, do-while, switch or for.
#   When the coroutine has no local variable of its own, its ramp writes the
#   frame 8 bytes away from where the resumed body reads it, and the first
#   resume jumps through garbage. Await into a named variable instead, in the
#   statement before or in the condition's own declaration or init-statement:
#       if (auto st = co_await send(...); !st) ...      fine
#       const bool written = co_await tun.write_batch(); fine
#       if (!co_await flush(...)) ...                     refused
# - A co_await in both arms of ?: (a double free): write an if/else.
# - co_await co_spawn(..., [captures]() -> awaitable<...> {...}, ...) with the
#   lambda written in place (a double free): name the lambda first.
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


def top_level(text, start):
    """(position, character) of each character from `start` on that stands
    outside the brackets opened there, ending with (position, None) at the
    bracket that closes one opened before `start`, or at the end."""
    depth = 0
    for at in range(start, len(text)):
        c = text[at]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                yield at, None
                return
            depth -= 1
        elif depth == 0:
            yield at, c
    yield len(text), None


def parts(text, start):
    """The header between the parentheses opened at `start`, split at its
    top-level semicolons."""
    pieces, begin = [], start + 1
    for at, c in top_level(text, start + 1):
        if c in (";", None):
            pieces.append(text[begin:at])
            begin = at + 1
    return pieces


def ternary_arms(text, question):
    """The two arms of the ?: whose `?` is at `question`; None when the
    statement ends first. The second arm ends at a `;` or `,` of its own."""
    nested = 0
    for at, c in top_level(text, question + 1):
        if c in (";", None):
            return None
        if c == "?":
            nested += 1
        elif c == ":" and ":" not in (text[at - 1], text[at + 1 : at + 2]):
            if nested == 0:
                end = next(e for e, d in top_level(text, at + 1) if d in (";", ",", None))
                return text[question + 1 : at], text[at + 1 : end]
            nested -= 1
    return None


awaits = re.compile(r"\bco_await\b")
spawn = re.compile(r"\bco_await\s+(?:[\w:]+::)?co_spawn\s*\(")
lambda_introducer = re.compile(r"\[[^\[\]]*\]\s*(?:\(|mutable\b|->)")

faults = []
for root in roots:
    for source in sorted(pathlib.Path(root).rglob("*.[ch]pp")):
        text = lexemes.sub(blank, source.read_text())
        line_of = lambda at: text.count("\n", 0, at) + 1
        for question in (m.start() for m in re.finditer(r"\?", text)):
            arms = ternary_arms(text, question)
            if arms and all(awaits.search(arm) for arm in arms):
                faults.append(f"{source}:{line_of(question)}: co_await in both arms of ?:")
        for match in spawn.finditer(text):
            arguments = parts(text, match.end() - 1)
            if any(lambda_introducer.search(a) for a in arguments):
                faults.append(f"{source}:{line_of(match.start())}: co_await co_spawn of a lambda written in place")
        for match in keyword.finditer(text):
            header = parts(text, match.end() - 1)
            if match.group(1) == "for":
                # The init-statement may await; the condition and the
                # increment may not. A range-for's range is an initialiser.
                checked = header[1:] if len(header) > 1 else []
            else:
                condition = header[-1] if header else ""
                checked = [] if declaration.match(condition) else [condition]
            if any(awaits.search(piece) for piece in checked):
                faults.append(f"{source}:{line_of(match.start())}: co_await in the condition of {match.group(1)}")
faults.sort(key=lambda f: (f.split(":")[0], int(f.split(":")[1])))
for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    print("shapes g++ 12.2 miscompiles: see scripts/check_coroutines.sh for the forms to use", file=sys.stderr)
sys.exit(1 if faults else 0)
PY
