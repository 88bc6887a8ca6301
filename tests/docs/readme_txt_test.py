#!/usr/bin/env python3
"""Holds the archive's README.txt to the documents it is taken from.

Usage: readme_txt_test.py README.txt docs/command.md docs/supported-platforms.md

Every sentence of README.txt's prose must stand, word for word, in docs/command.md; those
of its "Runs on" section in docs/supported-platforms.md. So must the text of each
"parameter N" entry. Examples and file lists (indented blocks that are not "- " items) and
the title block are not compared. Prints one line per sentence missing, then the verdict."""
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
        line = line.replace("|", " ")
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


def paragraphs(block):
    """The prose of one block: its paragraph and each "- " item apart; and the entries of a
    "parameter N" list. Other indented blocks are displays and give nothing."""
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
        return []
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
