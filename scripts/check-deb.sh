#!/usr/bin/env bash
# Checks the Debian packages that dpkg-buildpackage made, without installing
# them: lintian on the whole upload (no error, no warning), what each package
# holds and depends on, and that the packages unpacked into a scratch root
# work where they lie: lvpm's demo, the example host from the -dev package
# built through pkg-config and through the CMake package, mpv loading pz.so
# from the root's /etc/mpv/scripts/ with no option naming it, VLC
# loading the module from the root's VLC plug-in folder, and Kodi loading
# the add-on from the root's Kodi folders.
# Usage: scripts/check-deb.sh DIR   (DIR holds the .changes and the .debs)
set -euo pipefail
dir=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
pkg=quarnel-lumiva-premiumize-client
lib=lib$pkg
fail() { echo "check-deb: $*" >&2; exit 1; }

changes=$(find "$dir" -maxdepth 1 -name "${pkg}_*.changes" -print -quit)
[ -n "$changes" ] || fail "no ${pkg}_*.changes in $dir"
deb() {
  local f; f=$(find "$dir" -maxdepth 1 -name "$1_*.deb" -print -quit)
  [ -n "$f" ] || fail "no package $1 in $dir"
  printf '%s' "$f"
}

# lintian: nothing at error or warning level. --fail-on decides; the grep
# also catches a tag lintian would only print.
lint=$(lintian --fail-on error,warning "$changes") \
  || { printf '%s\n' "$lint"; fail "lintian failed"; }
if grep -Eq '^[EW]: ' <<<"$lint"; then printf '%s\n' "$lint"; fail "lintian reports errors or warnings"; fi
printf 'check-deb: lintian: %s\n' "${lint:-no tags}"

# Contents: each file in the package it belongs to.
has() {  # package, then path patterns (extended regular expressions)
  local p=$1 contents; shift
  contents=$(dpkg-deb -c "$(deb "$p")" | awk '{print $6}')
  for f in "$@"; do
    grep -Eqx "\./$f" <<<"$contents" || fail "$p lacks $f"
  done
}
has "$lib" "usr/lib/[^/]+/$pkg/$lib\.so"
has "$lib-dev" "usr/include/$pkg/trov\.h" "usr/include/$pkg/quarnel-io\.h" \
  "usr/lib/[^/]+/pkgconfig/$pkg\.pc" \
  "usr/lib/[^/]+/cmake/$pkg/$pkg-config\.cmake" \
  "usr/lib/[^/]+/cmake/$pkg/$pkg-config-version\.cmake" \
  "usr/share/doc/$lib-dev/examples/host\.c" \
  "usr/share/doc/$lib-dev/examples/CMakeLists\.txt"
has lvpm "usr/bin/lvpm" "usr/share/man/man1/lvpm\.1\.gz" \
  "usr/share/bash-completion/completions/lvpm" "usr/libexec/lvpm/lvpm-mount" \
  "usr/lib/systemd/user/lvpm-mount@\.service"
has mpv-pz "usr/lib/mpv-pz/pz\.so" "etc/mpv/scripts/pz\.so" \
  "usr/share/man/man7/mpv-pz\.7\.gz" "usr/share/doc/mpv-pz/README\.Debian"
has vlc-plugin-pz "usr/lib/[^/]+/vlc/plugins/access/libpz_plugin\.so" \
  "usr/share/man/man7/vlc-plugin-pz\.7\.gz" "usr/share/doc/vlc-plugin-pz/README\.Debian"
has kodi-vfs-pz "usr/lib/[^/]+/kodi/addons/vfs\.pz/vfs\.pz\.so\.[0-9.]+" \
  "usr/share/kodi/addons/vfs\.pz/addon\.xml" \
  "usr/share/kodi/addons/vfs\.pz/resources/settings\.xml" \
  "usr/share/doc/kodi-vfs-pz/README\.Debian"
# The players recommend lvpm, the way to log in.
for p in mpv-pz vlc-plugin-pz; do
  grep -Eq '(^|, )lvpm(,|$| )' <<<"$(dpkg-deb -f "$(deb "$p")" Recommends)" \
    || fail "$p does not recommend lvpm"
done

# Dependencies: the versions the code needs, each package named once.
for p in "$lib" lvpm mpv-pz vlc-plugin-pz kodi-vfs-pz; do
  depends=$(dpkg-deb -f "$(deb "$p")" Depends)
  for d in libyyjson0 libcurl4; do
    n=$(tr ',' '\n' <<<"$depends" | grep -c "^ *$d\b" || true)
    [ "$n" -le 1 ] || fail "$p names $d $n times: $depends"
  done
  grep -q 'libyyjson0 (>= 0.10' <<<"$depends" || fail "$p: no libyyjson0 (>= 0.10): $depends"
  case $p in
    lvpm|mpv-pz|vlc-plugin-pz|kodi-vfs-pz)
      grep -q 'libcurl4 (>= 7.85' <<<"$depends" || fail "$p: no libcurl4 (>= 7.85): $depends"
      grep -q "$lib (= " <<<"$depends" || fail "$p does not depend on $lib: $depends" ;;
  esac
done
grep -Eq '(^|, )mpv(,|$| )' <<<"$(dpkg-deb -f "$(deb mpv-pz)" Depends)" \
  || fail "mpv-pz does not depend on mpv"
grep -Eq '(^|, )fuse3(,|$| )' <<<"$(dpkg-deb -f "$(deb lvpm)" Depends)" \
  || fail "lvpm does not depend on fuse3 (lvpm mount runs fusermount3)"
# The VLC module: on the plug-in ABI it was built for, as VLC's own plug-in
# packages; VLC's plug-in cache is renewed by libvlc-bin's trigger on the
# folder, so the package has no maintainer scripts of its own.
grep -Eq '(^|, )vlc-plugin-abi-[0-9a-z-]+(,|$)' <<<"$(dpkg-deb -f "$(deb vlc-plugin-pz)" Depends)" \
  || fail "vlc-plugin-pz does not depend on a vlc-plugin-abi"
# The Kodi add-on: on the add-on API versions it was built for, as
# dh-sequence-kodiaddon computes them (Kodi refuses an add-on whose API
# versions it does not speak).
grep -Eq 'kodi-api-vfs \(>= [0-9.]+\), kodi-api-vfs \(<< [0-9.]+\)' \
  <<<"$(dpkg-deb -f "$(deb kodi-vfs-pz)" Depends)" \
  || fail "kodi-vfs-pz does not depend on a kodi-api-vfs range"

# The packages unpacked into a scratch root. Links that dpkg would resolve
# inside the installed system (/etc/mpv/scripts/pz.so -> /usr/lib/...) are
# pointed into the root, as they resolve in a chroot of it.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for p in "$lib" "$lib-dev" lvpm mpv-pz vlc-plugin-pz kodi-vfs-pz; do dpkg-deb -x "$(deb "$p")" "$root"; done
while IFS= read -r link; do
  target=$(readlink "$link")
  case $target in /*) ln -sfn "$root$target" "$link" ;; esac
done < <(find "$root" -type l)

"$root/usr/bin/lvpm" --demo tour >"$root/tour.log" 2>&1 \
  || { cat "$root/tour.log"; fail "lvpm --demo tour from the unpacked root"; }

examples=$root/usr/share/doc/$lib-dev/examples
pcdir=$(dirname "$(find "$root" -name "$pkg.pc" -print -quit)")
plugin=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=plugin "$pkg")
case "$plugin" in "$root"/*) [ -f "$plugin" ] ;; *) false ;; esac \
  || fail "pkg-config's plugin is not the unpacked one: $plugin"
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror "$examples/host.c" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags "$pkg") \
  "-DLVPM_EXAMPLE_PLUGIN=\"$plugin\"" -o "$root/host-pc" -ldl
"$root/host-pc" >"$root/host-pc.log" || { cat "$root/host-pc.log"; fail "example host (pkg-config)"; }
cmake -S "$examples" -B "$root/host-cm" -DCMAKE_PREFIX_PATH="$root/usr" >"$root/cm.log" \
  && cmake --build "$root/host-cm" >>"$root/cm.log" \
  || { cat "$root/cm.log"; fail "example host (CMake) against the unpacked root"; }
"$root/host-cm/host" >"$root/host-cm.log" || { cat "$root/host-cm.log"; fail "example host (CMake)"; }
grep -q "^all outcomes as expected" "$root/host-cm.log" || fail "example host output"

# mpv with the root's /etc/mpv as its only configuration folder loads pz.so
# through the link, and pz.so finds the library from the link's target.
PZ_CONFIG_DIR=$root/etc/mpv PYTHONDONTWRITEBYTECODE=1 \
  python3 "$src/tests/e2e/test_mpv.py" Packaged \
  || fail "mpv with the unpacked /etc/mpv/scripts/pz.so"

# VLC with the root's VLC plug-in folder loads the module, and the module
# finds the library in the root. VLC runs as nobody when this runs as root,
# so the root must be readable by everyone.
chmod 755 "$root"
PZ_VLC_PLUGIN=$(find "$root" -name libpz_plugin.so -print -quit) \
  PYTHONDONTWRITEBYTECODE=1 python3 "$src/tests/e2e/test_vlc.py" Packaged \
  || fail "VLC with the unpacked VLC module"

# Kodi with the add-on gathered from the root's Kodi folders, its module
# finding the library in the root.
PZ_KODI_ROOT=$root PYTHONDONTWRITEBYTECODE=1 \
  python3 "$src/tests/e2e/test_kodi.py" Packaged \
  || fail "Kodi with the unpacked add-on"

for p in "$lib" "$lib-dev" lvpm mpv-pz vlc-plugin-pz kodi-vfs-pz; do
  f=$(deb "$p")
  echo "check-deb: $(basename "$f"): $(stat -c %s "$f") bytes," \
    "$(dpkg-deb -c "$f" | grep -vc '/$') files, Installed-Size $(dpkg-deb -f "$f" Installed-Size) KiB"
done
echo "check-deb: lvpm --demo tour, the example host (pkg-config, CMake), mpv, VLC and Kodi ran from the unpacked root"
