#!/usr/bin/env bash
# Builds tvx and backs up a few files into a directory, twice: the second run finds them current.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j"$(nproc)" --target tvx >/dev/null
tvx="$here/build/tvx"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs" "$work/stick/ARC"
printf 'Quarterly figures\n' >"$work/docs/REPORT.DOC"
printf 'Call the printer man\n' >"$work/docs/NOTES.DOC"
printf 'not a document\n' >"$work/docs/LIST.TXT"

# Drive C: is the documents folder, drive A: the "stick".
export TVX_DRIVES="C=$work/docs;A=$work/stick"
cd "$work/docs"
echo "\$ tvx '*.DOC' 'A:\\ARC' /A"
"$tvx" '*.DOC' 'A:\ARC' /A || echo "(exit code $?)"
echo
echo "\$ tvx '*.DOC' 'A:\\ARC'     # again: nothing new"
"$tvx" '*.DOC' 'A:\ARC' || echo "(exit code $?)"
echo
echo "In the stick's ARC folder now:"
ls -l "$work/stick/ARC"
