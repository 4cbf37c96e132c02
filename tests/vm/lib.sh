# Shared by the in-machine suites: result lines and small checks.
pass() { echo "VMTEST $1 PASS${2:+ $2}"; }
fail() { echo "VMTEST $1 FAIL $2"; }
skip() { echo "VMTEST $1 SKIP $2"; }
have() { command -v "$1" >/dev/null 2>&1; }
