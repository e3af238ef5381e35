#!/usr/bin/env python3
"""Lists the C++ functions longer than a limit, longest first.

    scripts/long_functions.py [--limit N] [PATH ...]

PATHs are files or folders (default: common and plugins below the project
root); folders are searched for .cpp, .cc, .h and .hpp files. A function's
length runs from the first line of its declarator to its closing brace, both
counted. A row: `LINES path:line name`. Exits 1 when any function is over the
limit, 0 otherwise.

The sources are read as tokens, not as text: comments, string and character
literals (raw strings too) and preprocessor lines are passed over before the
braces are counted, so a brace in a comment or a string cannot shift a count
(code in a block the preprocessor leaves out is counted like any other).

A brace opened at namespace or class scope starts a function body when the
declaration before it holds a parenthesis at its own level and is no class,
struct, union, enum or namespace, nor a value after "="; a lambda stored at
namespace scope counts as a function, and a lambda inside a function counts
towards it.
"""

import argparse
import os
import re
import sys

SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
AGGREGATE_KEYWORDS = {"class", "struct", "union", "enum", "namespace"}
TOKEN = re.compile(
    r"""
    (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)
  | (?P<punct>::|->|[{}()\[\];:,<>=~&*+\-/%!|^?.])
    """,
    re.VERBOSE,
)


def past_comment(text, start, line):
    """Where the block comment at `start` ends, and the line number there."""
    end = text.find("*/", start + 2)
    end = len(text) if end < 0 else end + 2
    return end, line + text.count("\n", start, end)


def tokens(text):
    """Yields (kind, value, line) with comments, literals and directives left out."""
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            # A directive runs to the first newline not escaped by a backslash.
            while i < n and text[i] != "\n":
                if text.startswith("/*", i):
                    i, line = past_comment(text, i, line)
                    continue
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 2
                    continue
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            i, line = past_comment(text, i, line)
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(', text[i:i + 24])
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            line += text.count("\n", i, end)
            yield ("literal", "", line)
            i = end
            continue
        prefix = re.match(r"(?:u8|u|U|L)?(['\"])", text[i:i + 4])
        if prefix and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            quote = prefix.group(1)
            j = i + prefix.end()
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            yield ("literal", "", line)
            i = j + 1
            continue
        m = TOKEN.match(text, i)
        if m is None:
            i += 1
            continue
        kind = m.lastgroup
        yield (kind, m.group(kind), line)
        i = m.end()


def head_kind(head):
    """What a brace at namespace or class scope opens, told by the tokens before it:
    "function" (a body), "initializer" (a braced value) or "scope"."""
    depth = 0
    angle_skip = 0
    if head and head[0][1] == "template":
        # Leave out the template parameter list, whose `class` or `typename`
        # says nothing about what follows.
        k = 1
        if k < len(head) and head[k][1] == "<":
            angle = 0
            while k < len(head):
                if head[k][1] == "<":
                    angle += 1
                elif head[k][1] == ">":
                    angle -= 1
                    if angle == 0:
                        k += 1
                        break
                k += 1
        angle_skip = k
    rest = head[angle_skip:]
    for index, (kind, value, _) in enumerate(rest):
        if value == "(":
            if depth == 0:
                return "function"
            depth += 1
        elif value == ")":
            depth -= 1
        elif value == "=" and depth == 0:
            # A lambda stored in a variable is a function; any other value
            # after `=` is data, whatever calls it holds.
            lambda_follows = index + 1 < len(rest) and rest[index + 1][1] == "["
            return "function" if lambda_follows else "initializer"
        elif kind == "ident" and value in AGGREGATE_KEYWORDS and depth == 0:
            return "scope"
    if not head or head[-1][0] == "literal":
        return "scope"  # a bare block, or extern "C"
    return "initializer"


def function_name(head):
    """The (qualified) name before the declaration's first parenthesis."""
    for index, (_, value, _) in enumerate(head):
        if value != "(":
            continue
        k = index - 1
        if k >= 0 and head[k][1] == ")" and k >= 2 and head[k - 1][1] == "(":
            k -= 2  # operator()
        parts = []
        while k >= 0 and head[k][0] == "ident" or (k >= 0 and head[k][1] in ("~", "operator")):
            parts.append(head[k][1])
            if k >= 1 and head[k - 1][1] == "~":
                parts.append("~")
                k -= 1
            if k >= 1 and head[k - 1][1] == "::":
                parts.append("::")
                k -= 2
                continue
            break
        return "".join(reversed(parts)) or "<lambda>"
    return "<lambda>"


def scan(path, limit):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    found = []
    # Each entry of the scope stack says whether the brace opened a function
    # body (True) or a namespace, class or initialiser (False).
    scopes = []
    head = []
    function_start = None
    init_list = False
    in_function = 0
    for kind, value, line in tokens(text):
        if in_function:
            if value == "{":
                in_function += 1
            elif value == "}":
                in_function -= 1
                if in_function == 0:
                    length = line - function_start[0] + 1
                    if length > limit:
                        found.append((length, path, function_start[0], function_start[1]))
                    head = []
            continue
        if value == "{":
            if init_list and head and (head[-1][0] == "ident" or head[-1][1] == ">"):
                # A member initialised with braces inside a constructor's
                # initialiser list.
                scopes.append(None)
                head.append((kind, value, line))
                continue
            if scopes and scopes[-1] is None:
                scopes.append(None)
                head.append((kind, value, line))
                continue
            what = head_kind(head)
            if what == "function":
                function_start = (head[0][2], function_name(head))
                in_function = 1
                init_list = False
                continue
            if what == "initializer":
                scopes.append(None)
                head.append((kind, value, line))
                continue
            scopes.append(False)
            head = []
            init_list = False
            continue
        if value == "}":
            if scopes:
                opened = scopes.pop()
                if opened is None:
                    head.append((kind, value, line))
                    continue
            head = []
            init_list = False
            continue
        if scopes and scopes[-1] is None:
            head.append((kind, value, line))
            continue
        if value == ";":
            head = []
            init_list = False
            continue
        if value == ":" and head and head[-1][1] in ("public", "private", "protected"):
            head = []
            continue
        if value == ":" and head and head[-1][1] in (")", "noexcept", "override", "final"):
            init_list = True
        head.append((kind, value, line))
    return found


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, subfolders, files in os.walk(path):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser(description="Lists the functions longer than a limit.")
    parser.add_argument("--limit", type=int, default=150, help="most lines a function may have")
    parser.add_argument("paths", nargs="*", help="files or folders (default: common plugins)")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = args.paths or [os.path.join(root, "common"), os.path.join(root, "plugins")]
    found = []
    for path in sources(paths):
        found.extend(scan(path, args.limit))
    found.sort(key=lambda row: (-row[0], row[1], row[2]))
    for length, path, line, name in found:
        print(f"{length:5d} {os.path.relpath(path)}:{line} {name}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
