#!/usr/bin/env bash
# Installs the package built by scripts/package.sh on this machine, checks that
# `morwick version` and `man morwick` work and that the unit passes
# `systemd-analyze verify`, then removes and purges it and lists what remains of it.
# Run as root on a machine where the package may be installed and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(ls dist/morwick_*.deb | grep -v dbgsym | tail -1)
echo "== installing $deb"
apt-get install -y -q "./$deb" >/dev/null

echo "== morwick version"
morwick version
echo "== man morwick (first lines)"
MANPAGER=cat man morwick | head -12
echo "== systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/morwick.service && echo "verify: ok"
echo "== systemd-analyze security --offline=true"
systemd-analyze security --offline=true /lib/systemd/system/morwick.service | tail -1
echo "== the system user"
getent passwd morwick
echo "== conffiles"
dpkg-query -W -f='${Conffiles}\n' morwick

files=$(dpkg -L morwick)
echo "== dpkg -r"
dpkg -r morwick >/dev/null
echo "== dpkg --purge"
dpkg --purge morwick >/dev/null
echo "== what remains"
remaining=0
for f in $files; do
  if [[ -e $f && ! -d $f ]]; then echo "file: $f"; remaining=1; fi
done
for d in /etc/morwick /usr/share/doc/morwick /run/morwick /var/lib/morwick; do
  if [[ -e $d ]]; then echo "directory: $d"; remaining=1; fi
done
if getent passwd morwick >/dev/null; then
  echo "user: $(getent passwd morwick) (system users stay after purge, as Debian does)"
fi
if dpkg-query -W morwick >/dev/null 2>&1; then echo "package state: $(dpkg-query -W -f='${Status}' morwick)"; remaining=1; fi
[[ $remaining == 0 ]] && echo "no file, directory or package state remains"
