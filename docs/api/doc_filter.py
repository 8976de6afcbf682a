#!/usr/bin/env python3
"""Doxygen input filter for the public headers and the manual's pages.

The headers are written in the library's own comment style: a `//` block directly above a
declaration documents it, one block may document a run of overloads written together, and a
header opens with a block on what its types are for. This filter shows Doxygen the same reading:
such a block becomes `///`; over a run of overloads of one name it documents the first, and each
later one gets the same text in a `/** */` comment at the start of its first line, so every
member of the run has its brief in the member list; `x;  // text` becomes `x;  ///< text`; and
the opening block becomes the file's documentation, and also the details of a class whose own
block says "(see the top of this header)". No line is added or removed, so warnings point at the
header's own lines.

The manual's pages (docs/*.md) go through it as well: each gets a page name of its own, its file
name's stem ("connection-strings.md" becomes the page connection_strings), where Doxygen would
build one from the file's whole path, so a link into the reference stays the same in every
checkout; a Markdown link from one page to another becomes a reference to that name. The main
page must link every manual page: one it leaves out gets a reference that cannot be resolved,
which fails the build.
"""
import os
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


def declarations(lines, start, end):
    """The declarations in lines[start:end] at brace depth 0, each as (name, first line, last
    line): the name before the first parenthesis (None for a declaration without one) and the
    indices of the lines the declaration begins and ends on."""
    found = []
    depth = 0
    text = ""
    first = start
    for k in range(start, end):
        line = lines[k]
        before = depth
        if before == 0:
            if text == "":
                first = k
            text += " " + line
        depth += line.count("{") - line.count("}")
        ends_here = line.rstrip().endswith(";") or "}" in line or is_define(line.strip())
        if depth == 0 and (before > 0 or ends_here):
            m = NAME.search(re.sub(r"template\s*<[^>]*>", "", text))
            found.append((m.group(1).replace(" ", "") if m else None, first, k))
            text = ""
    return found


def block_text(lines):
    """A comment block's text on one line: its lines joined, a blank comment line (a paragraph
    break) as <p>."""
    parts = []
    for line in lines:
        text = COMMENT.sub("", line, count=1).strip()
        parts.append(text if text else "<p>")
    return " ".join(parts)


def one_family(names):
    """Whether one block speaks for all of `names`: overloads of one name; the readers or the
    writers of a family written together (AddInt64, AddInt32: one word before a capital); or a
    class's copy and move members (its constructors and operator=)."""
    if len(names) < 2 or None in names:
        return False
    # A destructor's block says what destruction does, which no constructor shares.
    if names[0].startswith("~"):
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


MAIN_PAGE = "mainpage.md"
# A Markdown link to a sibling page: [text](name.md).
PAGE_LINK = re.compile(r"\[([^\]\"]+)\]\(([A-Za-z0-9_-]+\.md)\)")
SEE_TOP = "(see the top of this header)"


def page_label(path):
    """The page name of the manual page at `path`."""
    return os.path.splitext(os.path.basename(path))[0].replace("-", "_")


def filter_page(path, text):
    """A manual page with its page name on its title, or the main page with a failing reference
    for every manual page it does not link."""
    lines = text.split("\n")
    if os.path.basename(path) == MAIN_PAGE:
        manual = os.path.join(os.path.dirname(os.path.abspath(path)), "..")
        for name in sorted(os.listdir(manual)):
            if not name.endswith(".md"):
                continue
            label = page_label(name)
            if not re.search(r"\\ref\s+" + re.escape(label) + r"\b", text):
                lines[-1] += f" \\ref manual_page_{label}_is_not_linked_from_the_main_page"
        return "\n".join(lines)
    for k, line in enumerate(lines):
        if line.startswith("# "):
            if "{#" not in line:
                lines[k] = f"{line} {{#{page_label(path)}}}"
            break
    # A link to another page by its file would take Doxygen's name for it, built from the path.
    text = "\n".join(lines)
    return PAGE_LINK.sub(lambda m: f'\\ref {page_label(m.group(2))} "{m.group(1)}"', text)


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if path.endswith(".md"):
        sys.stdout.write(filter_page(path, text))
        return
    lines = text.split("\n")
    out = list(lines)
    i = 0
    opening = ""
    # The header's opening block documents the file.
    if lines and COMMENT.match(lines[0]):
        j = 0
        while j < len(lines) and COMMENT.match(lines[j]):
            out[j] = "///" + lines[j][2:]
            j += 1
        opening = block_text(lines[:j])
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
                if SEE_TOP in out[k] and opening:
                    # The class the header is about gets the header's account of it.
                    out[k] = out[k].replace(" " + SEE_TOP, "").replace(SEE_TOP, "")
                    out[k] += " \\details " + opening
            end, depth = run_end(lines, j)
            opens_scope = any(SCOPE_OPENER.match(l) for l in lines[j:end])
            # A comment after a #define would become part of the macro: macros keep the block
            # for the first alone.
            macros = any(is_define(l.strip()) for l in lines[j:end])
            # A block over overloads written together (AddString, Poll, ToBytes) speaks for
            # each of them; over declarations of different names it speaks for the first.
            decls = declarations(lines, j, end)
            if depth == 0 and not opens_scope and not macros and one_family([n for n, _, _ in decls]):
                text = block_text(lines[i:j]).replace("*/", "* /")
                for _, first, last in decls[1:]:
                    # A later member with a trailing comment of its own keeps that.
                    if TRAILING.match(lines[last]) or first == decls[0][2]:
                        continue
                    # Before the declaration, on its own first line: a comment after it would
                    # not reach a member whose body follows on the same line.
                    indent = len(lines[first]) - len(lines[first].lstrip())
                    out[first] = f"{lines[first][:indent]}/** {text} */ {lines[first][indent:]}"
        i = j
    sys.stdout.write("\n".join(out))

if __name__ == "__main__":
    main(sys.argv[1])
