#!/usr/bin/env python3
"""Every relative link of the documentation names a file that exists, and a
link to a heading (FILE.md#anchor) names a heading of that file.

    check_links.py SOURCE_DIR

The files checked: README.md, docs/*.md, bench/README.md and the
measurement summaries in bench/results/ that link to others. Links to
other sites (a scheme such as https:) are not followed. An anchor is the
heading's text as GitHub makes it: lower case, punctuation but hyphens and
spaces dropped, spaces as hyphens, a second equal one with -1.
"""

import bisect
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def documents(source):
    paths = [os.path.join(source, "README.md"), os.path.join(source, "bench", "README.md")]
    paths += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    paths += sorted(glob.glob(os.path.join(source, "bench", "results", "*.md")))
    return [p for p in paths if os.path.isfile(p)]


def text_lines(path):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if re.match(r"^\s*```", line):
                fenced = not fenced
            elif not fenced:
                yield number, line.rstrip("\n")


def anchors(path):
    found, seen = set(), {}
    for _, line in text_lines(path):
        m = HEADING.match(line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(2).lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def main():
    source = sys.argv[1]
    failures, checked, cache = [], 0, {}
    for path in documents(source):
        # The text outside fenced blocks, a link shown as code left out (it
        # is not a link); a link's text may go on over a line break.
        kept = list(text_lines(path))
        numbers = [number for number, _ in kept]
        text = "\n".join(re.sub(r"`[^`]*`", "", line) for _, line in kept)
        starts = [m.end() for m in re.finditer("\n", text)]
        for m in LINK.finditer(text):
            target = m.group(1)
            number = numbers[bisect.bisect_right(starts, m.start(1))]
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            checked += 1
            where = f"{os.path.relpath(path, source)}:{number}"
            name, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(resolved):
                failures.append(f"{where}: {target}: no file {os.path.relpath(resolved, source)}")
                continue
            if not anchor:
                continue
            if not resolved.endswith(".md") or not os.path.isfile(resolved):
                failures.append(f"{where}: {target}: an anchor into what is not a Markdown file")
                continue
            if resolved not in cache:
                cache[resolved] = anchors(resolved)
            if anchor not in cache[resolved]:
                failures.append(f"{where}: {target}: no heading '#{anchor}' in "
                                f"{os.path.relpath(resolved, source)}")
    if checked == 0:
        failures.append("no relative link found: the documents or this check no longer fit")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{checked} relative links checked, {len(failures)} broken")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
