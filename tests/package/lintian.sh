#!/usr/bin/env bash
# The Debian package of a build, as lintian judges it: no error and no warning. And what
# lintian does not look at: the copyright, the changelog and the man page where Debian wants
# them, and a changelog whose latest entry is the version being packaged.
#
# lintian.sh BUILD_DIR VERSION   (exit 77: lintian or dpkg-deb missing)
set -euo pipefail
build=$1
version=$2
for tool in lintian dpkg-deb dpkg-parsechangelog cpack; do
  command -v "$tool" >/dev/null || { echo "$tool not found (Debian: apt-get install lintian)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(echo "$work"/tvx_"$version"_*.deb)
[ -f "$deb" ] || { echo "no tvx_${version}_*.deb made"; cat "$work/cpack.log"; exit 1; }

failed=0
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for path in ./usr/bin/tvx ./usr/share/doc/tvx/copyright ./usr/share/doc/tvx/changelog.gz \
            ./usr/share/man/man1/tvx.1.gz; do
  grep -qxF "$path" "$work/contents" || { echo "missing from the package: $path"; failed=1; }
done

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/doc/tvx/changelog.gz" >"$work/changelog"
latest=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
if [ "$latest" != "$version" ]; then
  echo "the changelog's latest entry is $latest, the package $version"
  failed=1
fi

# lintian warns that it runs as root; that is no finding about the package.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  echo "lintian: errors or warnings"
  failed=1
fi
grep -v '^running with root privileges' "$work/lintian.log" || true
exit "$failed"
