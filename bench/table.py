#!/usr/bin/env python3
"""Prints the benchmark's table and its goals from the results run.sh left.

    table.py RESULTS_DIR WORKLOAD... -- TREE_LARGE TREE_SMALL -- WIDE

For each workload, RESULTS_DIR holds <workload>.json (hyperfine's export), <workload>.rss
(contender, tab, peak resident kilobytes) and <workload>.calls (contender, files, system calls
of one run); busy.runs holds the tree copies beside a busy neighbour (contender, tab, wall, user
and system seconds). The ratio column is TVX's median divided by the contender's: below 1.0 TVX
is faster, and the goals read the same way. Processor time is user + system of all threads,
hyperfine's mean.
"""
import json
import os
import sys


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        runs = json.load(f)["results"]
    medians = {r["command"]: r["median"] for r in runs}
    rss = {}
    try:
        with open(os.path.join(results, name + ".rss")) as f:
            for line in f:
                who, _, kb = line.rstrip("\n").partition("\t")
                rss[who] = int(kb) if kb.strip().isdigit() else None
    except FileNotFoundError:
        pass
    cpu = {r["command"]: r.get("user", 0) + r.get("system", 0) for r in runs}
    calls = {}
    try:
        with open(os.path.join(results, name + ".calls")) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                    calls[fields[0]] = (int(fields[1]), int(fields[2]))
    except FileNotFoundError:
        pass
    return medians, rss, cpu, calls


def seconds(t):
    if t >= 1:
        return "%.3f s" % t
    if t >= 0.01:
        return "%.1f ms" % (t * 1000)
    return "%.2f ms" % (t * 1000)


def mib(kb):
    return "—" if kb is None else "%.1f MiB" % (kb / 1024)


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "—"


def per_file(calls):
    return "%.1f" % (calls[1] / calls[0]) if calls and calls[0] else "—"


def busy_tail(results):
    """Per contender: the slowest and the median wall time of the runs beside the neighbour."""
    times = {}
    try:
        with open(os.path.join(results, "busy.runs")) as f:
            for line in f:
                who, _, figures = line.rstrip("\n").partition("\t")
                parts = figures.split()
                if len(parts) == 3:
                    times.setdefault(who, []).append(float(parts[0]))
    except FileNotFoundError:
        pass
    out = {}
    for who, t in times.items():
        t.sort()
        mid = len(t) // 2
        out[who] = (t[-1], t[mid] if len(t) % 2 else (t[mid - 1] + t[mid]) / 2, len(t))
    return out


def main():
    args = sys.argv[1:]
    parts, part = [], []
    for a in args[1:]:
        if a == "--":
            parts.append(part)
            part = []
        elif a:
            part.append(a)
    parts.append(part)
    while len(parts) < 3:
        parts.append([])
    results, (workloads, trees, wide) = args[0], parts[:3]
    data = {w: load(results, w) for w in workloads}

    print("| workload | contender | median | TVX ÷ it | processor | TVX ÷ it | calls per file | TVX ÷ it | peak RSS |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for w in workloads:
        medians, rss, cpu, calls = data[w]
        own, own_cpu, own_calls = medians.get("tvx"), cpu.get("tvx"), calls.get("tvx")
        own_pf = own_calls[1] / own_calls[0] if own_calls and own_calls[0] else None
        for who, t in medians.items():
            c = calls.get(who)
            pf = c[1] / c[0] if c and c[0] else None
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                w, who, seconds(t), ratio(own, t), seconds(cpu[who]) if who in cpu else "—",
                ratio(own_cpu, cpu.get(who)), per_file(c), ratio(own_pf, pf), mib(rss.get(who))))

    tail = busy_tail(results)
    if tail:
        print()
        print("| tree first copy beside a busy neighbour | runs | slowest | median | slowest ÷ median |")
        print("|---|---:|---:|---:|---:|")
        for who, (worst, mid, n) in tail.items():
            print("| %s | %d | %s | %s | %s |" % (who, n, seconds(worst), seconds(mid), ratio(worst, mid)))

    def median(w, who):
        return data[w][0].get(who) if w in data else None

    goals = []

    def goal(text, num, den, limit):
        if num is None or den is None:
            return
        r = num / den
        goals.append((text, r, limit, "met" if r <= limit else "MISSED by %.0f%%" % ((r / limit - 1) * 100)))

    goal("big: tvx ÷ cp; sync -f", median("big", "tvx"), median("big", "cp; sync -f"), 1.0)
    goal("many: tvx ÷ cp -u; sync -f", median("many", "tvx"), median("many", "cp -u; sync -f"), 1.0)
    goal("many: tvx ÷ cp -u", median("many", "tvx"), median("many", "cp -u"), 1.3)
    goal("rerun: tvx ÷ cp -u", median("rerun", "tvx"), median("rerun", "cp -u"), 1.0)
    goal("rerun: tvx ÷ floor", median("rerun", "tvx"), median("rerun", "floor"), 1.3)
    # Long names against 8.3 names within one measurement where it has both; else across two.
    for w, other in (("long", "many"), ("long-rerun", "rerun")):
        short = median(w, "tvx, 8.3 names")
        goal("%s ÷ %s (tvx%s)" % (w, other, ", first copy" if w == "long" else ""),
             median(w, "tvx"), short if short is not None else median(other, "tvx"), 1.1)
    if len(trees) == 2:
        large, small = trees
        goal("%s-rerun: tvx ÷ find -exec cp -u" % large, median(large + "-rerun", "tvx"),
             median(large + "-rerun", "find -exec cp -u"), 1.0)
        # The small tree as timed beside the large one where it was; else its own measurement.
        for end, what in (("", "first copy"), ("-rerun", "rerun")):
            beside = median(large + end, "tvx, " + small)
            goal("%s ÷ %s (tvx, %s)" % (large + end, small + end, what), median(large + end, "tvx"),
                 beside if beside is not None else median(small + end, "tvx"), 10.5)
    # Processor time (all threads) and system calls per file, against the same contenders.
    def cpu_of(w, who):
        return data[w][2].get(who) if w in data else None

    def calls_of(w, who):
        c = data[w][3].get(who) if w in data else None
        return c[1] / c[0] if c and c[0] else None

    for w, who in (("many", "cp -u"), ("rerun", "cp -u"), ("big", "cp")):
        goal("%s: tvx processor ÷ %s's" % (w, who), cpu_of(w, "tvx"), cpu_of(w, who), 1.2)
    for w in trees[:1]:
        for end in ("", "-rerun"):
            goal("%s: tvx processor ÷ find -exec cp -u's" % (w + end), cpu_of(w + end, "tvx"),
                 cpu_of(w + end, "find -exec cp -u"), 1.2)
        goal("%s: tvx ÷ find -exec cp -u" % w, median(w, "tvx"), median(w, "find -exec cp -u"), 0.9)
    for w in ("many", "rerun"):
        goal("%s: tvx calls per file ÷ cp -u's" % w, calls_of(w, "tvx"), calls_of(w, "cp -u"), 1.0)
    # Each floor against tvx and against cp -u: what is left to tvx's own code, and the least
    # ratio to cp -u any tool with tvx's guarantees could reach.
    for w, floor, label in (("many", "floor, durable", "durable"),
                            ("rerun", "floor, attributes", "attribute"),
                            ("rerun", "floor, batched", "batched")):
        for what, get in (("processor", cpu_of), ("calls per file", calls_of)):
            num, den, cp = get(w, "tvx"), get(w, floor), get(w, "cp -u")
            if num is not None and den is not None:
                goals.append(("%s: tvx %s ÷ the %s floor's" % (w, what, label), num / den,
                              "—", "measure"))
            if den is not None and cp is not None:
                goals.append(("%s: the %s floor's %s ÷ cp -u's" % (w, label, what), den / cp,
                              "—", "measure"))
    one = "tvx, one processor"
    for what, num, den in (("processor ÷ cp -u's", cpu_of("many", one), cpu_of("many", "cp -u")),
                           ("wall ÷ cp -u; sync -f", median("many", one),
                            median("many", "cp -u; sync -f"))):
        if num is not None and den is not None:
            goals.append(("many: tvx on one processor, %s" % what, num / den, "—", "measure"))
    if "tvx" in tail:
        goals.append(("busy tree: tvx's slowest ÷ its median", tail["tvx"][0] / tail["tvx"][1], 1.5,
                      "met" if tail["tvx"][0] <= 1.5 * tail["tvx"][1] else "MISSED by %.0f%%" % (
                          (tail["tvx"][0] / tail["tvx"][1] / 1.5 - 1) * 100)))
    # The many-entry directory: its own peak, and the growth per entry over the 10,000-file copy.
    if wide and wide[0] in data:
        w = wide[0]
        goal("%s: tvx ÷ cp -u" % w, median(w, "tvx"), median(w, "cp -u"), 1.0)
        kb, calls = data[w][1].get("tvx"), data[w][3].get("tvx")
        if kb is not None:
            goals.append(("%s: tvx peak RSS, MiB" % w, kb / 1024, 16, "met" if kb <= 16 * 1024 else "MISSED"))
        base = data.get("many", (None, {}, None, {}))
        if kb is not None and calls and base[1].get("tvx") is not None and base[3].get("tvx"):
            grown = calls[0] - base[3]["tvx"][0]
            if grown > 0:
                goals.append(("%s: tvx bytes of peak RSS per entry beyond many's" % w,
                              (kb - base[1]["tvx"]) * 1024 / grown, "—", "measure"))
    # Peak memory: the largest of any workload.
    peaks = [(data[w][1]["tvx"], w) for w in workloads if data[w][1].get("tvx") is not None
             and w not in wide]
    if peaks:
        kb, w = max(peaks)
        goals.append(("tvx peak RSS, MiB (largest: %s)" % w, kb / 1024, 16,
                      "met" if kb < 16 * 1024 else "MISSED"))
    if goals:
        print()
        print("| goal | measured | limit | |")
        print("|---|---:|---:|---|")
        for text, r, limit, verdict in goals:
            print("| %s | %.2f | %s | %s |" % (text, r, limit, verdict))


if __name__ == "__main__":
    main()
