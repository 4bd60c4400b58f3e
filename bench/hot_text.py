#!/usr/bin/env python3
"""The linker script that puts the agent's steady-state code together.

Reads a callgrind dump made with --dump-instr=yes over a window after
start-up (bench/hot_text.sh makes one) and the link map of the same agent
binary, finds the input sections of the code that ran in the window, and
writes them, in their order in that binary, as an output section placed in
front of .text:

    bench/hot_text.py --dump CALLGRIND_FILE --map AGENT_MAP --binary AGENT \\
        --out cmake/hot_text.ld [--note TEXT]

Sections of an object built without one section per function (the RPC,
protocol and regular-expression archives of Debian) are named by archive and
member; the agent's own code and template copies have a section per function
and are named by section alone.
"""

import argparse
import bisect
import os
import re
import sys
import textwrap

# Section names that many objects share: those entries name their object.
GENERIC = {".text", ".text.unlikely", ".text.startup", ".text.hot", ".text.exit"}


def input_sections(map_path):
    """(address, size, section name, file) of every input section of the
    code's output sections in a GNU ld map."""
    out = []
    in_text = False
    pending = None
    with open(map_path, errors="replace") as f:
        for line in f:
            if line[:1] not in (" ", "\n", ""):
                name = line.split()[0] if line.split() else ""
                in_text = name == ".text" or name == ".text.steady"
                pending = None
                continue
            if not in_text:
                continue
            m = re.match(r"^ (\S+)\s*$", line)
            if m and not m.group(1).startswith("0x"):
                pending = m.group(1)
                continue
            m = re.match(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if not m:
                continue
            name = m.group(1) or pending
            pending = None
            if name is None or name == "*fill*":
                continue
            addr, size = int(m.group(2), 16), int(m.group(3), 16)
            if size:
                out.append((addr, size, name, m.group(4).strip()))
    out.sort()
    return out


def executed(dump_path, binary):
    """Instruction addresses of `binary` that carry a cost in the dump."""
    names = {}
    cur_ob = None
    last = 0
    addrs = set()
    with open(dump_path, errors="replace") as f:
        for line in f:
            if line.startswith(("ob=", "cob=")):
                # Compressed names: "(id) name" defines an id, in an ob= or a
                # cob= line, whichever comes first; "(id)" refers to it.
                text = line.rstrip("\n").split("=", 1)[1]
                m = re.match(r"\((\d+)\)(?: (.*))?$", text)
                name = text
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1))
                if line.startswith("ob="):
                    cur_ob = name
                continue
            c = line[:1]
            if not (c.isdigit() or c in "+-*"):
                continue
            tok = line.split(None, 1)[0]
            if tok.startswith("0x"):
                last = int(tok, 16)
            elif tok[0] == "+":
                last += int(tok[1:], 0)
            elif tok[0] == "-":
                last -= int(tok[1:], 0)
            elif tok == "*":
                pass
            else:
                last = int(tok, 0)
            if cur_ob == binary:
                addrs.add(last)
    return addrs


def entry(name, file):
    if name not in GENERIC:
        return "*(%s)" % name
    m = re.match(r"^(?:.*/)?([^/(]+\.a)\((.+)\)$", file)
    if m:
        return "*%s:%s(%s)" % (m.group(1), m.group(2), name)
    return "*%s(%s)" % (os.path.basename(file), name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dump", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--binary", required=True, help="the agent's path as callgrind names it")
    ap.add_argument("--out", required=True)
    ap.add_argument("--note", default="")
    a = ap.parse_args()

    secs = input_sections(a.map)
    if not secs:
        sys.exit("hot_text: no code sections in " + a.map)
    starts = [s[0] for s in secs]
    hit = set()
    for addr in executed(a.dump, os.path.realpath(a.binary)):
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < secs[i][0] + secs[i][1]:
            hit.add(i)
    if not hit:
        sys.exit("hot_text: the dump holds no code of " + a.binary)

    entries = []
    for i in sorted(hit):
        e = entry(secs[i][2], secs[i][3])
        if e not in entries:
            entries.append(e)
    size = sum(secs[i][1] for i in hit)
    total = sum(s[1] for s in secs)
    head = ("The code the agent runs after start-up, in front of the rest of its "
            "text, so that the pages it keeps mapped hold little else (see "
            "src/common/base/program_pages.h). Written by bench/hot_text.sh"
            + ("; " + a.note if a.note else "") + ". "
            "%d input sections, %d of %d bytes of code. An entry that no longer "
            "matches a section only costs locality." % (len(entries), size, total))
    lines = textwrap.wrap(head, 76)
    with open(a.out, "w") as o:
        o.write("/* " + "\n   ".join(lines) + " */\n")
        o.write("SECTIONS\n{\n  .text.steady :\n  {\n")
        for e in entries:
            o.write("    %s\n" % e)
        o.write("  }\n}\nINSERT BEFORE .text;\n")
    print("hot_text: %d input sections, %d of %d bytes of code, written to %s"
          % (len(entries), size, total, a.out))


if __name__ == "__main__":
    main()
