#!/usr/bin/env python3
"""Holds the archive's README.txt to the documents it is taken from.

Usage: readme_txt_test.py README.txt docs/command.md docs/supported-platforms.md

Every sentence of README.txt's prose must stand, word for word, in docs/command.md; those
of its "Runs on" section in docs/supported-platforms.md. So must each entry of an indented
table, whole: a term (a group, an option) with its text, as one row of the document's table
holds them, and the text of each "parameter N" entry. Examples (other indented blocks that
are not "- " items) and the title block are not compared. Prints one line per sentence
missing, then the verdict."""
import re
import sys

# The sections held to the second document; all others are held to the first.
PLATFORM_SECTIONS = {"Runs on"}


def flatten(text):
    return re.sub(r"\s+", " ", text).strip()


def markdown_text(path):
    """The document's words with the markup taken out, as one line."""
    lines = []
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("```"):
            continue
        line = re.sub(r"^\s*#+\s+", "", line)
        line = re.sub(r"^\s*[-*]\s+", "", line)
        if line.startswith("|"):
            # A table row: its cells side by side, an escaped bar being the cell's own text.
            line = " ".join(cell.replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line))
        lines.append(line)
    text = "\n".join(lines)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "").replace("**", "").replace("\\", "")
    return flatten(text)


def sections(path):
    """(section title, list of blocks) for README.txt, a block being a list of lines."""
    lines = open(path, encoding="utf-8", newline="").read().replace("\r\n", "\n").split("\n")
    found, title, blocks, block = [], None, [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        underlined = i + 1 < len(lines) and re.fullmatch(r"[-=]{3,}", lines[i + 1] or "")
        if underlined:
            if block:
                blocks.append(block)
            found.append((title, blocks))
            title, blocks, block = line.strip(), [], []
            i += 2
            continue
        if line.strip():
            block.append(line)
        elif block:
            blocks.append(block)
            block = []
        i += 1
    if block:
        blocks.append(block)
    found.append((title, blocks))
    return found


# The first line of an entry of an indented table: a term without spaces, then its text
# after two spaces or more, or on the lines below, indented further.
TABLE_TERM = re.compile(r"^  (\S+)(?:  +(\S.*))?$")


def table_entries(block):
    """The entries of an indented table, each its term and text as one line; None when the
    block is no such table."""
    first = TABLE_TERM.match(block[0])
    if not first or (first.group(2) is None and (len(block) < 2 or not block[1].startswith("    "))):
        return None
    entries = []
    for line in block:
        term = TABLE_TERM.match(line)
        if term:
            entries.append([term.group(1)] + ([term.group(2)] if term.group(2) else []))
        elif line.startswith("    ") and entries:
            entries[-1].append(line)
        else:
            return None
    return [("entry", flatten(" ".join(e))) for e in entries]


def paragraphs(block):
    """The prose of one block: its paragraph and each "- " item apart; the entries of a
    "parameter N" list; and the entries of an indented table. Other indented blocks are
    displays and give nothing."""
    first = block[0]
    if re.match(r"^  parameter \d  ", first):
        entries, current = [], None
        for line in block:
            m = re.match(r"^  parameter \d  +(.*)$", line)
            if m:
                current = [m.group(1)]
                entries.append(current)
            else:
                current.append(line)
        return [("entry", flatten(" ".join(e))) for e in entries]
    if first.startswith(" ") and not re.match(r"^\s+- ", first):
        return table_entries(block) or []
    parts, current = [], []
    for line in block:
        if re.match(r"^\s+- ", line):
            if current:
                parts.append(current)
            current = [re.sub(r"^\s+- ", "", line)]
        else:
            current.append(line)
    parts.append(current)
    return [("prose", flatten(" ".join(p))) for p in parts]


def sentences(paragraph):
    return [s for s in re.split(r"(?<=[.])\s+(?=[A-Z\"(])", paragraph) if s]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    readme, command_md, platforms_md = sys.argv[1:]
    docs = {command_md: markdown_text(command_md), platforms_md: markdown_text(platforms_md)}
    missing, compared = 0, 0
    for title, blocks in sections(readme):
        if title is None:
            continue  # nothing stands before the title
        target = platforms_md if title in PLATFORM_SECTIONS else command_md
        for block in blocks:
            if re.match(r"^Version \S+$", block[0]):
                continue  # the title block's version line
            for kind, text in paragraphs(block):
                pieces = [text] if kind == "entry" else sentences(text)
                for piece in pieces:
                    compared += 1
                    if piece not in docs[target]:
                        missing += 1
                        print(f"readme-txt test: {title}: not in {target}: {piece}")
    if compared < 40:
        print(f"readme-txt test: FAIL: only {compared} sentences found in {readme}")
        return 1
    if missing:
        print(f"readme-txt test: FAIL: {missing} of {compared} sentences not in their document")
        return 1
    print(f"readme-txt test: {compared} sentences, each in its document: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
