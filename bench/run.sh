#!/usr/bin/env bash
# Times a release tvx against cp, cat, rsync and find + cp on the workloads below and prints one
# table: workload, contender, median wall time, ratio, processor time, system calls per file,
# peak resident memory; then the slowest and median tree copy beside a busy neighbour.
#
#     bash bench/run.sh [--size tiny|full] [--only big,many,rerun,long,tree,verify,wide,busy]
#
# full (the default) is the real benchmark (about 25 minutes, a few GiB of scratch space);
# tiny makes every workload a few files, to prove in seconds that the benchmark still runs.
# Everything lives in bench/work/<size>/ on the repository's own filesystem; the sources are made
# once and kept, the copies are made anew. The results (hyperfine's JSON, the peak memory, the
# table) are left in bench/work/<size>/results/.
set -euo pipefail

size=full
only=big,many,rerun,long,tree,verify,wide,busy
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=${2:-}; shift 2 ;;
    --size=*) size=${1#--size=}; shift ;;
    --only) only=${2:-}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done
case "$size" in tiny|full) ;; *) echo "run.sh: --size is tiny or full" >&2; exit 2 ;; esac

here=$(cd "$(dirname "$0")/.." && pwd)
bench=$here/bench
work=$bench/work/$size
results=$work/results
build=$here/build-release

# --- Tools ---------------------------------------------------------------------------------------
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v rsync >/dev/null || need+=(rsync)
command -v strace >/dev/null || need+=(strace)
command -v python3 >/dev/null || need+=(python3)
command -v g++ >/dev/null || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

# --- Builds --------------------------------------------------------------------------------------
echo "building a release tvx in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tvx >/dev/null
tvx=$build/tvx
mkdir -p "$work" "$results"
g++ -O2 -Wall -Wextra -o "$work/floor" "$bench/floor.cpp"
floor=$work/floor

# --- Workloads -----------------------------------------------------------------------------------
python3 "$bench/make_workloads.py" "$work" "$size"

# Files below a directory.
count_files() { find "$1" -type f | wc -l; }
# 100000 -> 100k, for the workload names.
short_count() { if [ $(($1 % 1000)) -eq 0 ]; then echo "$(($1 / 1000))k"; else echo "$1"; fi; }

# A current copy of every source, made with the times kept: what cp -u, rsync -u and the floor
# find on a rerun. Made once, like the sources.
make_current_copy() {  # workload
  local w=$work/$1
  if [ ! -e "$w/cur.made" ] || [ "$w/cur.made" -ot "$w/made" ]; then
    rm -rf "$w/cur" "$w/cur.made"
    mkdir "$w/cur"
    find "$w/src" -type f -exec cp -p -t "$w/cur" {} +
    touch "$w/cur.made"
  fi
}

# What tvx itself leaves after a first copy, for its own rerun: made anew each time, by the tvx
# under test, so a rerun finds the names and stamps this tvx writes.
make_tvx_copy() {  # workload switches...
  local w=$work/$1; shift
  rm -rf "$w/cur-tvx"
  mkdir "$w/cur-tvx"
  (cd "$w/src" && TVX_DRIVES="C=$w/src;D=$w/cur-tvx" "$tvx" '*.*' D: "$@" >/dev/null) || true
  local want got
  want=$(count_files "$w/src")
  got=$(count_files "$w/cur-tvx")
  if [ "$want" != "$got" ]; then
    echo "warning: tvx made $got of $want copies in $1/cur-tvx; its rerun is not all current" >&2
  fi
}

# --- Measuring -----------------------------------------------------------------------------------
# The contenders of one workload: name, command, the command that readies each run, and the
# files it copies or checks (for the calls per file; $files unless given).
names=(); commands=(); prepares=(); counts=()
contender() { names+=("$1"); commands+=("$2"); prepares+=("${3:-true}"); counts+=("${4:-$files}"); }
# Empties a first copy's target and writes out what the last run left dirty, so no run pays for
# the one before it.
fresh() { echo "rm -rf '$1' && mkdir '$1' && sync"; }
# tvx with drive C on the source root (the working directory) and D on the target.
# tvx_runner, where set, is the command tvx runs under.
tvx_cmd() {  # source target arguments...
  local src=$1 dst=$2; shift 2
  echo "cd '$src' && TVX_DRIVES='C=$src;D=$dst' ${tvx_runner:+$tvx_runner }'$tvx' $*"
}

syscall_counter=strace
perf stat -x, -e raw_syscalls:sys_enter -o /dev/null true >/dev/null 2>&1 && syscall_counter=perf
measured=()
measure() {  # workload runs warmup
  local name=$1 runs=$2 warmup=$3 i args=()
  [ "$size" = tiny ] && { runs=2; warmup=0; }
  for i in "${!names[@]}"; do
    args+=(--command-name "${names[$i]}" --prepare "${prepares[$i]}" "${commands[$i]}")
  done
  echo
  echo "=== $name"
  hyperfine --style basic --ignore-failure --runs "$runs" --warmup "$warmup" \
    --export-json "$results/$name.json" "${args[@]}"
  # Peak resident memory: one more run of each under GNU time (it waits for the whole command,
  # so the figure is that of its largest process).
  : >"$results/$name.rss"
  for i in "${!names[@]}"; do
    sh -c "${prepares[$i]}"
    /usr/bin/time -f %M -o "$results/rss.tmp" sh -c "${commands[$i]}" >/dev/null 2>&1 || true
    printf '%s\t%s\n' "${names[$i]}" "$(tail -n 1 "$results/rss.tmp")" >>"$results/$name.rss"
  done
  rm -f "$results/rss.tmp"
  # System calls: one more run of each, every thread and child counted (the shell's own few
  # calls too): with perf's counter of system call entries where it works (no slowdown), else
  # under strace -f -c (for counting only: it slows a 200,000-file copy to minutes).
  : >"$results/$name.calls"
  for i in "${!names[@]}"; do
    sh -c "${prepares[$i]}"
    if [ "$syscall_counter" = perf ]; then
      perf stat -x, -e raw_syscalls:sys_enter -o "$results/calls.tmp" \
        sh -c "${commands[$i]}" >/dev/null 2>&1 || true
      calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$results/calls.tmp")
    else
      strace -f -c -o "$results/calls.tmp" sh -c "${commands[$i]}" >/dev/null 2>&1 || true
      calls=$(awk '$NF == "total" { print $4 }' "$results/calls.tmp" 2>/dev/null)
    fi
    printf '%s\t%s\t%s\n' "${names[$i]}" "${counts[$i]}" "$calls" >>"$results/$name.calls"
  done
  rm -f "$results/calls.tmp"
  measured+=("$name")
  names=(); commands=(); prepares=(); counts=()
}

wanted() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

if wanted big; then
  s=$work/big/src d=$work/big/dst files=1
  contender tvx "$(tvx_cmd "$s" "$d" BIG.BIN D:)" "$(fresh "$d")"
  contender cp "cp '$s/BIG.BIN' '$d/'" "$(fresh "$d")"
  contender cat "cat '$s/BIG.BIN' >'$d/BIG.BIN'" "$(fresh "$d")"
  contender "cp; sync -f" "cp '$s/BIG.BIN' '$d/' && sync -f '$d'" "$(fresh "$d")"
  # The copy loop's own floor: the same 61,440-byte reads and writes, without and with the flush.
  contender "dd bs=61440" "dd if='$s/BIG.BIN' of='$d/BIG.BIN' bs=61440 status=none" "$(fresh "$d")"
  contender "dd bs=61440; sync -f" \
    "dd if='$s/BIG.BIN' of='$d/BIG.BIN' bs=61440 status=none && sync -f '$d'" "$(fresh "$d")"
  # One warm-up each: the first run after the other workloads reads the source from the disk.
  measure big 10 1
fi

if wanted many; then
  s=$work/many/src d=$work/many/dst files=$(count_files "$work/many/src")
  contender tvx "$(tvx_cmd "$s" "$d" "'*.*'" D:)" "$(fresh "$d")"
  contender "cp -u" "cp -u '$s'/* '$d/'" "$(fresh "$d")"
  contender "rsync -u" "rsync -u '$s'/* '$d/'" "$(fresh "$d")"
  contender "cp -u; sync -f" "cp -u '$s'/* '$d/' && sync -f '$d'" "$(fresh "$d")"
  # The calls tvx's guarantees need for each new copy, made on one thread with no logic.
  contender "floor, durable" "'$floor' --copy '$s' '$d'" "$(fresh "$d")"
  # tvx held to one processor: what its threads cost in processor time and buy in wall time.
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  contender "tvx, one processor" "$(tvx_runner="taskset -c $cpu" tvx_cmd "$s" "$d" "'*.*'" D:)" \
    "$(fresh "$d")"
  measure many 10 0
fi

if wanted rerun; then
  s=$work/many/src files=$(count_files "$work/many/src")
  make_current_copy many
  make_tvx_copy many
  contender tvx "$(tvx_cmd "$s" "$work/many/cur-tvx" "'*.*'" D:)"
  contender "cp -u" "cp -u '$s'/* '$work/many/cur/'"
  contender "rsync -u" "rsync -u '$s'/* '$work/many/cur/'"
  contender floor "'$floor' '$s' '$work/many/cur'"
  # The same with each source's stored attributes read, which decide what is shown.
  contender "floor, attributes" "'$floor' --attributes '$s' '$work/many/cur'"
  # And with the status reads batched through io_uring: fewer calls, at what processor time.
  contender "floor, batched" "'$floor' --batched '$s' '$work/many/cur'"
  measure rerun 20 2
fi

if wanted long; then
  s=$work/long/src d=$work/long/dst files=$(count_files "$work/long/src")
  contender tvx "$(tvx_cmd "$s" "$d" "'*.*'" D:)" "$(fresh "$d")"
  contender "cp -u" "cp -u '$s'/* '$d/'" "$(fresh "$d")"
  contender "rsync -u" "rsync -u '$s'/* '$d/'" "$(fresh "$d")"
  contender "cp -u; sync -f" "cp -u '$s'/* '$d/' && sync -f '$d'" "$(fresh "$d")"
  # The same files under 8.3 names, in the same measurement: the goal is a ratio of two tvx
  # runs, and the machine's pace drifts between measurements.
  contender "tvx, 8.3 names" "$(tvx_cmd "$work/many/src" "$work/many/dst" "'*.*'" D:)" \
    "$(fresh "$work/many/dst")"
  measure long 10 0

  make_current_copy long
  make_tvx_copy long
  make_tvx_copy many
  contender tvx "$(tvx_cmd "$s" "$work/long/cur-tvx" "'*.*'" D:)"
  contender "cp -u" "cp -u '$s'/* '$work/long/cur/'"
  contender "rsync -u" "rsync -u '$s'/* '$work/long/cur/'"
  contender floor "'$floor' '$s' '$work/long/cur'"
  contender "tvx, 8.3 names" "$(tvx_cmd "$work/many/src" "$work/many/cur-tvx" "'*.*'" D:)"
  measure long-rerun 20 2
fi

# The read-back's cost: the same first copies with and without --verify, side by side.
if wanted verify; then
  for w in big many; do
    s=$work/$w/src d=$work/$w/dst
    pattern=BIG.BIN files=1
    [ "$w" = big ] || { pattern="'*.*'"; files=$(count_files "$s"); }
    contender tvx "$(tvx_cmd "$s" "$d" "$pattern" D:)" "$(fresh "$d")"
    contender "tvx --verify" "$(tvx_cmd "$s" "$d" "$pattern" D: --verify)" "$(fresh "$d")"
    if [ "$w" = big ]; then measure verify-big 10 1; else measure verify-many 10 0; fi
  done
fi

tree_names=()
if wanted tree; then
  for t in tree-large tree-small; do
    s=$work/$t/src d=$work/$t/dst
    n=$(count_files "$s") files=$n
    name=tree-$(short_count "$n")
    tree_names+=("$name")
    if [ "$t" = tree-large ]; then runs=3 rerun_runs=5; else runs=10 rerun_runs=10; fi
    contender tvx "$(tvx_cmd "$s" "$d" "'*.*'" D: /GS)" "$(fresh "$d")"
    contender "find -exec cp -u" "find '$s' -type f -exec cp -u -t '$d' {} +" "$(fresh "$d")"
    contender "find -exec cp -u; sync -f" \
      "find '$s' -type f -exec cp -u -t '$d' {} + && sync -f '$d'" "$(fresh "$d")"
    # The growth goal is a ratio of two tvx runs: the small tree is timed beside the large one
    # too, since the machine's pace drifts between measurements.
    small=$work/tree-small small_name=tree-$(short_count "$(count_files "$small/src")")
    if [ "$t" = tree-large ]; then
      contender "tvx, $small_name" "$(tvx_cmd "$small/src" "$small/dst" "'*.*'" D: /GS)" \
        "$(fresh "$small/dst")" "$(count_files "$small/src")"
    fi
    # One warm-up each: the first copy after the other workloads reads the sources from the disk.
    measure "$name" "$runs" 1

    make_current_copy "$t"
    make_tvx_copy "$t" /GS
    contender tvx "$(tvx_cmd "$s" "$work/$t/cur-tvx" "'*.*'" D: /GS)"
    contender "find -exec cp -u" "find '$s' -type f -exec cp -u -t '$work/$t/cur' {} +"
    if [ "$t" = tree-large ]; then
      make_tvx_copy tree-small /GS
      contender "tvx, $small_name" "$(tvx_cmd "$small/src" "$small/cur-tvx" "'*.*'" D: /GS)" \
        "" "$(count_files "$small/src")"
    fi
    measure "$name-rerun" "$rerun_runs" 1
  done
fi

# One flat directory of many entries: where the per-entry costs (the listings, the decisions'
# records) show, and the peak memory per entry. Its names are too many for one command line, so
# cp -u gets them from find in batches.
if wanted wide; then
  s=$work/wide/src d=$work/wide/dst files=$(count_files "$work/wide/src")
  name=flat-$(short_count "$files")
  contender tvx "$(tvx_cmd "$s" "$d" "'*.*'" D:)" "$(fresh "$d")"
  contender "cp -u" "find '$s' -type f -exec cp -u -t '$d' {} +" "$(fresh "$d")"
  contender "cp -u; sync -f" "find '$s' -type f -exec cp -u -t '$d' {} + && sync -f '$d'" \
    "$(fresh "$d")"
  measure "$name" 3 1  # a warm-up, as the trees
  wide_name=$name
fi

# The large tree's first copy while a neighbour writes to the same filesystem without syncing
# (about what one's own flush must not wait for): tvx and find -exec cp -u alternate, each run
# beside a fresh neighbour; the table gives the slowest and the median of each.
if wanted busy; then
  s=$work/tree-large/src d=$work/tree-large/dst
  if [ "$size" = tiny ]; then runs=2 mib=16; else runs=10 mib=2048; fi
  : >"$results/busy.runs"
  # One untimed copy each first: the first run after the other workloads reads the sources from
  # the disk, a stall of the cache, not of the flush.
  sh -c "$(fresh "$d")" && sh -c "$(tvx_cmd "$s" "$d" "'*.*'" D: /GS)" >/dev/null 2>&1 || true
  sh -c "$(fresh "$d")" && find "$s" -type f -exec cp -u -t "$d" {} + || true
  for i in $(seq "$runs"); do
    for who in tvx "find -exec cp -u"; do
      if [ "$who" = tvx ]; then cmd=$(tvx_cmd "$s" "$d" "'*.*'" D: /GS)
      else cmd="find '$s' -type f -exec cp -u -t '$d' {} +"; fi
      sh -c "$(fresh "$d")"
      rm -f "$work/neighbour.bin"
      dd if=/dev/zero of="$work/neighbour.bin" bs=1M count="$mib" status=none &
      neighbour=$!
      start=$(date +%s%N)
      /usr/bin/time -f '%U %S' -o "$results/busy.tmp" sh -c "$cmd" >/dev/null 2>&1 || true
      end=$(date +%s%N)
      wait "$neighbour"
      printf '%s\t%s %s\n' "$who" "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')" \
        "$(tail -n 1 "$results/busy.tmp")" >>"$results/busy.runs"
    done
  done
  rm -f "$work/neighbour.bin" "$results/busy.tmp"
  echo "=== busy: $runs tree first copies each beside a neighbour writing $mib MiB"
fi

# --- The table -----------------------------------------------------------------------------------
echo
python3 "$bench/table.py" "$results" "${measured[@]}" -- "${tree_names[@]}" -- "${wide_name:-}" \
  | tee "$results/table.md"
