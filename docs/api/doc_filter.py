#!/usr/bin/env python3
"""Doxygen input filter for the public headers.

The headers are written in the library's own comment style: a `//` block directly above a
declaration documents it, one block may document a run of overloads written together, and a
header opens with a block on what its types are for. This filter shows Doxygen the same reading:
such a block becomes `///`, a run of overloads of one name under one block becomes a member group
(with DISTRIBUTE_GROUP_DOC each member gets the block), `x;  // text` becomes `x;  ///< text`,
and the opening block becomes the file's documentation. No line is added or removed, so warnings
point at the header's own lines.
"""
import re
import sys

COMMENT = re.compile(r"^(\s*)//(?!/)")
TRAILING = re.compile(r"^(.*?[;,{])(\s+)//(?!/) ?(.*)$")
SCOPE_OPENER = re.compile(r"^\s*(template\s*<.*>\s*)?(class|struct|union|enum|namespace)\b")


def is_code(line):
    s = line.strip()
    return s != "" and not s.startswith("//") and (not s.startswith("#") or is_define(s))


def is_define(stripped):
    return re.match(r"#\s*define\b", stripped) is not None


def run_end(lines, start):
    """End of the run of declarations at `start`: up to a blank, a comment or a preprocessor
    line, or the line that closes a scope the run did not open."""
    depth = 0
    end = start
    while end < len(lines) and is_code(lines[end]):
        stripped = lines[end].strip()
        if depth == 0 and stripped.startswith("}"):
            break
        depth += lines[end].count("{") - lines[end].count("}")
        end += 1
        if depth < 0:
            break
    return end, depth


NAME = re.compile(r"(operator\s*\S+?|~?[A-Za-z_]\w*)\s*\(")


def declared_names(lines, start, end):
    """The names declared in lines[start:end], one per declaration at brace depth 0 (the name
    before the first parenthesis of each; None for a declaration without one)."""
    names = []
    depth = 0
    text = ""
    for line in lines[start:end]:
        before = depth
        if before == 0:
            text += " " + line
        depth += line.count("{") - line.count("}")
        ends_here = line.rstrip().endswith(";") or "}" in line or is_define(line.strip())
        if depth == 0 and (before > 0 or ends_here):
            m = NAME.search(re.sub(r"template\s*<[^>]*>", "", text))
            names.append(m.group(1).replace(" ", "") if m else None)
            text = ""
    return names


def one_family(names):
    """Whether one block speaks for all of `names`: overloads of one name; the readers or the
    writers of a family written together (AddInt64, AddInt32: one word before a capital); or a
    class's copy and move members (its constructors and operator=)."""
    if len(names) < 2 or None in names:
        return False
    distinct = {n.lstrip("~") for n in names}
    if len(distinct) == 1:
        return True
    if distinct - {"operator="} and len(distinct - {"operator="}) == 1 and "operator=" in distinct:
        return True
    stems = {re.match(r"[A-Z][a-z]+(?=[A-Z0-9])", n) for n in distinct}
    if None in stems:
        return False
    return len({m.group(0) for m in stems}) == 1


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = list(lines)
    i = 0
    # The header's opening block documents the file.
    if lines and COMMENT.match(lines[0]):
        j = 0
        while j < len(lines) and COMMENT.match(lines[j]):
            out[j] = "///" + lines[j][2:]
            j += 1
        # \file takes the rest of its line as a file name: it ends the block's last line.
        out[j - 1] += " \\file"
        i = j
    while i < len(lines):
        if not COMMENT.match(lines[i]):
            m = TRAILING.match(lines[i])
            if m and '"' not in m.group(1):
                out[i] = f"{m.group(1)}{m.group(2)}///< {m.group(3)}"
            i += 1
            continue
        j = i
        while j < len(lines) and COMMENT.match(lines[j]):
            j += 1
        if j < len(lines) and is_code(lines[j]) and not lines[j].strip().startswith("}"):
            for k in range(i, j):
                out[k] = COMMENT.sub(r"\1///", lines[k], count=1)
            end, depth = run_end(lines, j)
            opens_scope = any(SCOPE_OPENER.match(l) for l in lines[j:end])
            # A marker after a #define would become part of the macro: macros go ungrouped.
            macros = any(is_define(l.strip()) for l in lines[j:end])
            # A block over overloads written together (AddString, Poll, ToBytes) speaks for
            # each of them; over declarations of different names it speaks for the first.
            names = declared_names(lines, j, end)
            if depth == 0 and not opens_scope and not macros and one_family(names):
                # One block over several declarations: a member group, opened on the block's
                # first line and closed on the run's last, so no line is added.
                out[i] = out[i].replace("///", "/// @{", 1)
                out[end - 1] += " @}" if "///" in out[end - 1] else " /// @}"
        i = j
    sys.stdout.write("\n".join(out))

if __name__ == "__main__":
    main(sys.argv[1])
