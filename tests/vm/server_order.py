#!/usr/bin/env python3
"""What the SMB server did to each of tvx's temporaries, from an strace -f of smbd: did each one
renamed or linked to its name get its last write and its last time set before a flush (fsync) of the
server's own, and that flush before the name? One line per name given: "NAME ok" or
"NAME: <what is out of order>"; then "renamed N". Paths are taken by their last part: the
server opens and renames relative to directory handles.

server_order.py TRACE
"""
import re
import sys

CALL = re.compile(r'^\d+\s+(?:\d+:\d+:\d+\.\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)')
NAME = re.compile(r'"((?:[^"\\]|\\.)*)"')


def base(path):
    return path.rstrip('/').rsplit('/', 1)[-1]


def main(trace):
    names = {}        # fd -> the path it was opened with, as the server wrote it
    events = {}       # path -> list of (kind, index)
    renamed = []      # (old path, new path, index)
    with open(trace, errors='replace') as f:
        lines = f.readlines()
    # strace splits a call that another thread interrupted; its resumed half carries the result.
    pending = {}
    for i, raw in enumerate(lines):
        pid = raw.split(None, 1)[0] if raw.strip() else ''
        if '<unfinished ...>' in raw:
            pending[pid] = raw.split('<unfinished ...>')[0]
            continue
        m = re.match(r'^(\d+)\s+(?:\d+:\d+:\d+\.\d+\s+)?<\.\.\. \w+ resumed>(.*)', raw)
        if m and m.group(1) in pending:
            raw = pending.pop(m.group(1)) + m.group(2)
        m = CALL.match(raw)
        if not m:
            continue
        call, args, result = m.group(1), m.group(2), int(m.group(3))
        if result < 0:
            continue
        first = args.split(',', 1)[0].strip()
        if call in ('openat', 'open'):
            quoted = NAME.findall(args)
            if quoted:
                names[result] = base(quoted[0])
        elif call == 'close':
            names.pop(int(first), None) if first.isdigit() else None
        elif call in ('pwrite64', 'write', 'pwritev', 'pwritev2', 'writev', 'ftruncate'):
            if first.isdigit() and int(first) in names:
                events.setdefault(names[int(first)], []).append(('write', i))
        elif call in ('fsync', 'fdatasync'):
            if first.isdigit() and int(first) in names:
                events.setdefault(names[int(first)], []).append(('sync', i))
        elif call == 'utimensat':
            quoted = NAME.findall(args)
            if first.isdigit() and int(first) in names and 'NULL' in args.split(',', 2)[1]:
                events.setdefault(names[int(first)], []).append(('stamp', i))
            elif quoted:
                events.setdefault(base(quoted[0]), []).append(('stamp', i))
        elif call in ('renameat', 'renameat2', 'rename', 'linkat', 'link'):
            quoted = NAME.findall(args)
            if len(quoted) >= 2:
                renamed.append((base(quoted[0]), base(quoted[1]), i))
    count = 0
    for old, new, at in renamed:
        if not old.startswith('.tvx-'):
            continue
        count += 1
        before = [(k, j) for k, j in events.get(old, []) if j < at]
        last_write = max([j for k, j in before if k == 'write'], default=-1)
        last_stamp = max([j for k, j in before if k == 'stamp'], default=-1)
        syncs = [j for k, j in before if k == 'sync']
        shown = new
        if last_stamp < 0:
            print(f'{shown}: no time set before its rename')
        elif not any(j > max(last_write, last_stamp) for j in syncs):
            print(f'{shown}: no flush after its last write and time set, before its rename')
        else:
            print(f'{shown} ok')
    print(f'renamed {count}')


if __name__ == '__main__':
    main(sys.argv[1])
