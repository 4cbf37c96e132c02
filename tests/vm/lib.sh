# Shared by the in-machine suites: result lines and small checks.
pass() { echo "VMTEST $1 PASS${2:+ $2}"; }
fail() { echo "VMTEST $1 FAIL $2"; }
skip() { echo "VMTEST $1 SKIP $2"; }
have() { command -v "$1" >/dev/null 2>&1; }

# Sources whose own names a medium may or may not hold, in /src: a long name, lower case, the
# pair whose aliases clash, a name with a character FAT and SMB refuse.
make_name_sources() {
  echo long >"/src/Quarterly report.text"
  echo budget >/src/budget.txt
  echo one >"/src/report 43290.txt"
  echo two >"/src/report 2912.txt"
  echo colon >"/src/a:b.txt"
}

# The run a server outage falls into: 300 sources of 4 KiB and more, stamped 2017, in /src/K,
# copied by tvx into $1 in the background; its pid in $pid, its report in /tmp/kill.out.
start_outage_run() {
  mkdir -p /src/K "$1"
  i=0
  while [ "$i" -lt 300 ]; do
    i=$((i + 1))
    head -c $((4096 + i * 97)) /dev/urandom >"/src/K/F$i.BIN"
  done
  touch -d "2017-06-01 12:00:00" /src/K/*
  ( cd /src/K && TVX_DRIVES="C=/src/K;A=$1" exec timeout 400 tvx 'C:\*.BIN' A: ) >/tmp/kill.out 2>&1 <&- &
  pid=$!
}
