#!/usr/bin/env bash
# Where tvx's system calls come from: runs the release tvx under strace -ff -k on small copies of
# the benchmark's shapes (flat 8.3 names, long names, a tree) and prints, per file, how many of
# each call every DOS service makes and for which step of the DOS logic, and how many the threads
# of our own make beside the program (readers, flush, files made ahead, writeback). For
# counting, not timing.
#
#     bash bench/syscalls.sh [FILES]     (default 100 files per shape)
#
# Needs strace with stack traces (-k) and the tvx built by bench/run.sh (build-release/).
set -euo pipefail
files=${1:-100}
here=$(cd "$(dirname "$0")/.." && pwd)
tvx=$here/build-release/tvx
work=$here/bench/work/syscalls
command -v strace >/dev/null || { echo "syscalls.sh: strace is missing" >&2; exit 2; }
[ -x "$tvx" ] || { echo "syscalls.sh: build tvx first (bash bench/run.sh --size tiny)" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work/flat" "$work/long" "$work/tree"
for i in $(seq -w 1 "$files"); do
  head -c 4096 /dev/zero >"$work/flat/F000$i.DAT"
  head -c 4096 /dev/zero >"$work/long/report for march $i.text"
done
dirs=$(( (files + 9) / 10 ))
for d in $(seq -w 1 "$dirs"); do
  mkdir "$work/tree/D$d"
  for j in 0 1 2 3 4 5 6 7 8 9; do head -c 4096 /dev/zero >"$work/tree/D$d/F$d$j.DAT"; done
done
find "$work/flat" "$work/long" "$work/tree" -exec touch -d '2024-03-01 12:00' {} +
count=$((dirs * 10))

# Sums the calls of one strace -k log by the outermost DOS service on the stack and the DOS
# logic function that called it, per file.
summarise() {  # log files
  awk -v n="$2" '
    function flush() {
      if (call == "") return
      key = (service == "" ? "(start-up, no service)" : caller " > " service) "\t" call
      total[key]++
      call = ""
    }
    /^[a-z_0-9]+\(/ { flush(); call = $0; sub(/\(.*/, "", call); service = ""; caller = ""; inner = 1; next }
    /^ > / && call != "" {
      fn = $0; sub(/^ > [^(]*\(/, "", fn); sub(/\(.*/, "", fn); sub(/\+0x.*/, "", fn)
      if (fn ~ /^dos_/) { service = fn; caller = ""; next }
      # The threads of our own, named by the function they run.
      if (service == "" && $0 ~ /::reader\(void/) { service = "(reader threads)"; caller = "read ahead"; next }
      if (service == "" && $0 ~ /::flush_and_name\(/) { service = "(flush thread)"; caller = "batch"; next }
      if (service == "" && $0 ~ /::maker\(void/) { service = "(maker thread)"; caller = "files made ahead"; next }
      if (service == "" && $0 ~ /::writer\(void/) { service = "(writeback thread)"; caller = "big copies"; next }
      if (service == "" && $0 ~ /::flusher\(void/) { service = "(output thread)"; caller = "console"; next }
      if (service != "" && caller == "" && fn !~ /^(host_|\(anonymous)/) caller = fn
    }
    END {
      flush()
      # Calls made once per run (start-up, the finish) are summed into one line.
      for (k in total) {
        split(k, p, "\t")
        if (total[k] < n / 2) { once += total[k]; continue }
        printf "%-44s %-14s %6.2f\n", p[1], p[2], total[k] / n
        all += total[k]
      }
      printf "~%-43s %-14s %6.2f\n", "per-run calls (start-up, searches, finish)", "", once / n
      printf "%-44s %-14s %6.2f\n", "all, per file", "", (all + once) / n
    }' "$1" | sort -k1,1 -k2,2
}

run() {  # title shape switches...
  local title=$1 shape=$2; shift 2
  local n=$count
  [ "$shape" = tree ] || n=$files
  echo
  echo "=== $title: calls per file ($n files)"
  (cd "$work/$shape" && TVX_DRIVES="C=$work/$shape;D=$work/dst-$shape" \
    strace -ff -k -o "$work/$shape.log" "$tvx" '*.*' D: "$@" >/dev/null) || true
  cat "$work/$shape.log".* >"$work/$shape.log"  # one log per thread: no calls interleaved
  rm -f "$work/$shape.log".*
  summarise "$work/$shape.log" "$n"
}

for shape in flat long tree; do
  sw=()
  [ "$shape" = tree ] && sw=(/GS)
  mkdir -p "$work/dst-$shape"
  run "$shape, first copy" "$shape" "${sw[@]}"
  run "$shape, rerun" "$shape" "${sw[@]}"
done

# Standard output into a pipe: how many write calls reach it, against how many report lines.
# Lines may wait at most 100 ms in the buffer, so a run writes once per full buffer or per
# 100 ms, never once per line. (-f: the flusher thread writes too.)
lines_run() {  # title switches...
  local title=$1; shift
  echo
  echo "=== $title: stdout into a pipe ($files files)"
  (cd "$work/flat" && TVX_DRIVES="C=$work/flat;D=$work/dst-pipe" \
    strace -f -e trace=write -o "$work/pipe.log" "$tvx" '*.*' D: "$@" | wc -l || true) |
    awk '{ printf "%-44s %8d\n", "lines", $1 }'
  printf "%-44s %8d\n" "write calls on standard output" \
    "$(grep -cE '^([0-9]+ +)?write\(1,' "$work/pipe.log")"
}
rm -rf "$work/dst-pipe"
mkdir -p "$work/dst-pipe"
lines_run "first copy"
lines_run "rerun"
