#!/usr/bin/env bash
# Builds Morwick's container image from Debian packages alone, without a base image
# from a registry: mmdebstrap makes the root file system of Debian 12 with the package
# from dist/ installed (as the Containerfile does), and umoci makes it an OCI image.
#   scripts/build-image.sh [--dev]     # --dev: the development variant with SoftHSM2
# Output: dist/oci (an OCI image layout) with the tag morwick:<version> (or
# <version>-dev), and dist/morwick-image.tar (the same layout as one archive, for
# `podman load` or `skopeo copy oci-archive:...`).
# Needs root (mmdebstrap's root mode and umoci's file ownership), mmdebstrap and
# umoci (scripts/install-deps.sh --image).
set -euo pipefail
cd "$(dirname "$0")/.."
dev=0
[[ ${1:-} == --dev ]] && dev=1
deb=$(ls dist/morwick_*.deb | grep -v dbgsym | tail -1)
version=$(dpkg-deb -f "$deb" Version)
tag="$version"
extra=""
if ((dev)); then
  tag="$version-dev"
  extra=",softhsm2"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mirrors this machine's apt uses, so that the image holds the same packages. The
# user comes before the package, with the uid the Containerfile and deploy/kubernetes
# use, so the package's postinst keeps it.
sources=/etc/apt/sources.list.d/debian.sources
[[ -f $sources ]] || sources=/etc/apt/sources.list

cp "$deb" "$work/morwick.deb"
mmdebstrap --mode=root --variant=apt --format=tar \
  --include="passwd,libcap2-bin$extra" \
  --customize-hook='chroot "$1" groupadd --system --gid 10001 morwick' \
  --customize-hook='chroot "$1" useradd --system --uid 10001 --gid morwick --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin morwick' \
  --customize-hook="copy-in $work/morwick.deb /tmp" \
  --customize-hook='chroot "$1" apt-get install -y --no-install-recommends /tmp/morwick.deb' \
  --customize-hook='chroot "$1" setcap cap_ipc_lock=p /usr/bin/morwick' \
  --customize-hook='chroot "$1" apt-get purge -y --auto-remove libcap2-bin' \
  --customize-hook='rm -f "$1"/tmp/morwick.deb' \
  $( ((dev)) && echo "--customize-hook=chroot \"\$1\" chown morwick:morwick /var/lib/softhsm/tokens" ) \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  bookworm "$work/rootfs.tar" "$sources"

layout=dist/oci
mkdir -p dist
[[ -d $layout ]] || umoci init --layout "$layout"
umoci new --image "$layout:$tag"
umoci raw add-layer --image "$layout:$tag" "$work/rootfs.tar"
umoci config --image "$layout:$tag" \
  --config.user=10001:10001 \
  --config.entrypoint=/usr/bin/morwick \
  --config.cmd=run --config.cmd=--config --config.cmd=/etc/morwick/config.yaml \
  --config.env=TMPDIR=/tmp \
  --config.exposedports=8080/tcp --config.exposedports=9402/tcp --config.exposedports=8008/tcp \
  --config.label=org.opencontainers.image.title=morwick \
  --config.label=org.opencontainers.image.version="$version" \
  $( ((dev)) && echo "--config.volume=/var/lib/softhsm/tokens" )
umoci gc --layout "$layout"
tar -C "$layout" -cf dist/morwick-image.tar .
echo "image: $layout:$tag (archive: dist/morwick-image.tar)"
umoci stat --image "$layout:$tag" | head -5
