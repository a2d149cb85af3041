#!/usr/bin/env bash
# Checks a built Debian package without installing it: its dependencies, its
# contents, and that the unpacked tree works where it lies (lvpm finds the
# plug-in relative to itself, the pkg-config file points into the tree).
# Usage: scripts/check-deb.sh PACKAGE.deb
set -euo pipefail
deb=$1
pkg=quarnel-lumiva-premiumize-client
fail() { echo "check-deb: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libcurl4 libyyjson0; do
  grep -q "\b$d\b" <<<"$depends" || fail "Depends lacks $d: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in "./usr/bin/lvpm" \
         "./usr/share/bash-completion/completions/lvpm" \
         "./usr/share/man/man1/lvpm\.1" \
         "./usr/lib/(.+/)?lib$pkg\.so" \
         "./usr/lib/(.+/)?$pkg/mpv/pz\.so" \
         "./usr/include/$pkg/trov\.h" \
         "./usr/include/$pkg/quarnel-io\.h" \
         "./usr/lib/(.+/)?pkgconfig/$pkg\.pc" \
         "./usr/lib/(.+/)?cmake/$pkg/$pkg-config\.cmake" \
         "./usr/lib/(.+/)?cmake/$pkg/$pkg-config-version\.cmake"; do
  grep -Eqx "$f" <<<"$contents" || fail "package lacks $f"
done
outside=$(grep -Ev '^\./(usr/.*)?$' <<<"$contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
"$scratch/usr/bin/lvpm" --demo tour >"$scratch/tour.log" 2>&1 \
  || { cat "$scratch/tour.log"; fail "lvpm --demo tour from the unpacked tree"; }
pcdir=$(dirname "$(find "$scratch" -name "$pkg.pc" -print -quit)")
plugin=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=plugin "$pkg")
case "$plugin" in "$scratch"/*) [ -f "$plugin" ] ;; *) false ;; esac \
  || fail "pkg-config's plugin is not the unpacked one: $plugin"
echo "check-deb: $(basename "$deb"): $(wc -l <<<"$contents") entries; Depends: $depends; lvpm --demo tour ran from the unpacked tree"
