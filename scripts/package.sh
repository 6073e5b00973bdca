#!/usr/bin/env bash
# Builds the Debian package from this tree into dist/: dpkg-buildpackage in a copy
# of the tracked files under build-package/ (so the working tree stays clean, and the
# compiler cache sees stable paths), then lintian on the result.
# Needs the build dependencies of debian/control and dpkg-dev, debhelper, help2man
# and lintian (scripts/install-deps.sh --package installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work="$root/build-package"
rm -rf "$work"

# The tracked files only, as a fresh clone has them.
mkdir -p "$work/morwick"
git ls-files -z | xargs -0 cp --parents -t "$work/morwick"
(cd "$work/morwick" && dpkg-buildpackage -b -us -uc)

mkdir -p "$root/dist"
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$root/dist/"
deb=$(ls "$work"/morwick_*.deb | grep -v dbgsym)
echo "built: dist/$(basename "$deb")"
echo "lintian:"
lintian --info --display-info "$root/dist/$(basename "$deb")" || true
