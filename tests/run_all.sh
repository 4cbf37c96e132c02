#!/usr/bin/env bash
# Builds TVX and runs every test. The tests use a few tools a fresh Debian machine may lack
# (getfattr, mkfs.ext4, libblkid's header, libfuse3 for a faulty filesystem); as root they are
# installed first.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in cmake g++ libgtest-dev libblkid-dev attr e2fsprogs util-linux python3 pkg-config \
           libfuse3-dev fuse3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]} (sudo apt-get install ${need[*]}); the tests that need them fail" >&2
  fi
fi

cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
