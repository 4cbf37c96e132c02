#!/usr/bin/env python3
"""Fails on an include of the host against the order of its parts.

The order is the one line of doc/design.md that starts "Order of the parts:", lowest first.
A file of a part may include its own part's headers and those of parts below it; host.h, which
every part includes, includes no part, and the other common files only the lowest (threads/, for
the main-thread assertion); main.cpp the services alone.
Every folder of the host must have its place in the order.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
host = root / "src" / "platform" / "linux"
design = (root / "doc" / "design.md").read_text()
line = next((l for l in design.splitlines() if l.startswith("Order of the parts:")), None)
if line is None:
    sys.exit("doc/design.md has no line starting 'Order of the parts:'")
order = re.findall(r"`(\w+)/`", line)
rank = {part: i for i, part in enumerate(order)}
include = re.compile(r'^\s*#\s*include\s+"(\w+)/[^"]+"', re.M)

faults = []
folders = {p.name for p in host.iterdir() if p.is_dir()}
for missing in sorted(folders - rank.keys()):
    faults.append(f"{missing}/ has no place in the order of doc/design.md")
for path in sorted(host.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    rel = path.relative_to(host)
    part = rel.parts[0] if len(rel.parts) > 1 else None
    for target in include.findall(path.read_text()):
        if target not in folders:
            continue  # "run/..." and the like: not the host's
        if part is None:
            if rel.name == "main.cpp" and target == "services":
                continue
            if rel.suffix == ".cpp" and target == order[0]:
                continue
            faults.append(f"{rel} includes {target}/: the common files include no part above "
                          f"{order[0]}/")
        elif part in rank and rank[target] > rank[part]:
            faults.append(f"{rel} includes {target}/, above {part}/ in the order")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
