#!/usr/bin/env python3
"""Prints the benchmark's table and its goals from the results run.sh left.

    table.py RESULTS_DIR WORKLOAD... -- TREE_LARGE TREE_SMALL

For each workload, RESULTS_DIR holds <workload>.json (hyperfine's export) and <workload>.rss
(contender, tab, peak resident kilobytes). The ratio column is TVX's median divided by the
contender's: below 1.0 TVX is faster, and the goals read the same way.
"""
import json
import os
import sys


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        medians = {r["command"]: r["median"] for r in json.load(f)["results"]}
    rss = {}
    try:
        with open(os.path.join(results, name + ".rss")) as f:
            for line in f:
                who, _, kb = line.rstrip("\n").partition("\t")
                rss[who] = int(kb) if kb.strip().isdigit() else None
    except FileNotFoundError:
        pass
    return medians, rss


def seconds(t):
    if t >= 1:
        return "%.3f s" % t
    if t >= 0.01:
        return "%.1f ms" % (t * 1000)
    return "%.2f ms" % (t * 1000)


def mib(kb):
    return "—" if kb is None else "%.1f MiB" % (kb / 1024)


def main():
    args = sys.argv[1:]
    split = args.index("--") if "--" in args else len(args)
    results, workloads, trees = args[0], args[1:split], args[split + 1:]
    data = {w: load(results, w) for w in workloads}

    print("| workload | contender | median | TVX ÷ it | peak RSS |")
    print("|---|---|---:|---:|---:|")
    for w in workloads:
        medians, rss = data[w]
        own = medians.get("tvx")
        for who, t in medians.items():
            ratio = "%.2f" % (own / t) if own is not None and t > 0 else "—"
            print("| %s | %s | %s | %s | %s |" % (w, who, seconds(t), ratio, mib(rss.get(who))))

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
    # Peak memory: the largest of any workload.
    peaks = [(data[w][1]["tvx"], w) for w in workloads if data[w][1].get("tvx") is not None]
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
