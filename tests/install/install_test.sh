#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a host author
# would: the example host built through pkg-config and through the CMake
# package, a program linked to the library directly, lvpm's demo, and mpv
# loading pz.so through a link elsewhere (as /etc/mpv/scripts/ holds it).
# Then moves the tree and does it all again, and checks that a lone copy of
# lvpm says where it looked for the plug-in.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [SANITIZE_FLAGS]
set -euo pipefail
build=$1 src=$2 cc=$3 san=${4:-}
pkg=quarnel-lumiva-premiumize-client
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "install_test: $*" >&2; exit 1; }
cflags=(-std=c99 -pedantic-errors -Wall -Wextra -Werror)
# A sanitized plug-in needs its runtime in the program that loads it.
if [ -n "$san" ]; then cflags+=("-fsanitize=$san" -fno-sanitize-recover=all); fi

cmake --install "$build" --prefix "$scratch/a" >/dev/null

for f in "include/$pkg/trov.h" "include/$pkg/quarnel-io.h" bin/lvpm \
         share/bash-completion/completions/lvpm share/man/man1/lvpm.1 \
         libexec/lvpm/lvpm-mount lib/systemd/user/lvpm-mount@.service; do
  [ -f "$scratch/a/$f" ] || fail "not installed: $f"
done
for f in "lib$pkg.so" "$pkg.pc" "$pkg-config.cmake" "$pkg-config-version.cmake" \
         "$pkg-targets.cmake"; do
  [ -n "$(find "$scratch/a" -name "$f" -print -quit)" ] || fail "not installed: $f"
done
# The plug-in lies in a folder of its own under the library folder.
case "$(find "$scratch/a" -name "lib$pkg.so" -printf '%P\n')" in
  lib/$pkg/lib$pkg.so|lib/*/$pkg/lib$pkg.so) ;;
  *) fail "the plug-in is not in lib/.../$pkg/" ;;
esac

# Uses the tree at $1: every path comes from the tree itself.
use_tree() {
  local tree=$1 out=$scratch/out-$(basename "$1")
  local pcdir; pcdir=$(dirname "$(find "$tree" -name "$pkg.pc" -print -quit)")
  local pc=(env PKG_CONFIG_PATH="$pcdir" pkg-config)
  mkdir -p "$out"
  local plugin; plugin=$("${pc[@]}" --variable=plugin "$pkg")
  case "$plugin" in "$tree"/*) ;; *) fail "pkg-config plugin is outside the tree: $plugin" ;; esac
  [ -f "$plugin" ] || fail "no plug-in at $plugin"
  [ "$("${pc[@]}" --modversion "$pkg")" = 1.0.0 ] || fail "pkg-config version"

  # pkg-config: the example host, with the plug-in's path built in.
  # shellcheck disable=SC2046
  "$cc" "${cflags[@]}" "$src/examples/host.c" $("${pc[@]}" --cflags "$pkg") \
    "-DLVPM_EXAMPLE_PLUGIN=\"$plugin\"" -o "$out/host-pc" -ldl
  "$out/host-pc" >"$out/host-pc.log" || { cat "$out/host-pc.log"; fail "host (pkg-config) in $tree"; }

  # pkg-config: a program linked to the library itself.
  printf '%s\n' '#include <trov.h>' \
    'int main(void) { return trov_get()->caps == TROV_CAPS_THIS_PLUGIN ? 0 : 1; }' \
    >"$out/linked.c"
  # shellcheck disable=SC2046
  "$cc" "${cflags[@]}" "$out/linked.c" $("${pc[@]}" --cflags --libs "$pkg") \
    "-Wl,-rpath,$("${pc[@]}" --variable=libdir "$pkg")" -o "$out/linked"
  "$out/linked" || fail "directly linked program in $tree"

  # CMake package: find_package(... 1.0 CONFIG) and its imported targets.
  cmake -S "$src/examples" -B "$out/cm" -G Ninja -DCMAKE_PREFIX_PATH="$tree" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${san:+-fsanitize=$san}" >"$out/cm.log" \
    || { cat "$out/cm.log"; fail "configure against $tree"; }
  cmake --build "$out/cm" >>"$out/cm.log" || { cat "$out/cm.log"; fail "build against $tree"; }
  "$out/cm/host" >"$out/host-cm.log" || { cat "$out/host-cm.log"; fail "host (CMake) in $tree"; }
  grep -q "^all outcomes as expected" "$out/host-cm.log" || fail "host output"

  # lvpm finds the plug-in relative to itself.
  "$tree/bin/lvpm" --demo tour >"$out/tour.log" 2>&1 || { cat "$out/tour.log"; fail "lvpm --demo tour in $tree"; }
  # lvpm mount runs the lvpm-mount installed with it, which looks at the
  # mount point before anything else.
  if "$tree/bin/lvpm" mount "$out/no-such-folder" >"$out/mount.log" 2>&1 \
     || ! grep -q "^lvpm-mount: cannot mount on" "$out/mount.log"; then
    cat "$out/mount.log"; fail "lvpm mount in $tree"
  fi

  # pz.so, loaded through a link in another folder, finds the library from
  # its real place: its request reaches the (closed) API address. mpv is not
  # instrumented, so a sanitized pz.so is left to the end-to-end tests.
  local pz; pz=$(find "$tree" -name pz.so -print -quit)
  if [ -n "$pz" ] && [ -z "$san" ] && command -v mpv >/dev/null; then
    mkdir -p "$out/scripts" && ln -s "$pz" "$out/scripts/pz.so"
    PREMIUMIZE_API_KEY=installtestkey01 HOME=$out timeout 60 mpv --no-config \
      --vo=null --ao=null --script="$out/scripts/pz.so" \
      --script-opts=pz-api-root=http://127.0.0.1:9/api/ pz://files \
      </dev/null >"$out/mpv.log" 2>&1 || true
    grep -q '^\[pz\] GET ' "$out/mpv.log" || { cat "$out/mpv.log"; fail "pz.so through a link in $tree"; }
  fi
}

use_tree "$scratch/a"
# A host built before the move still runs when handed the moved plug-in.
mv "$scratch/a" "$scratch/b"
use_tree "$scratch/b"
"$scratch/out-a/host-pc" "$(PKG_CONFIG_PATH=$(dirname "$(find "$scratch/b" -name "$pkg.pc")") \
  pkg-config --variable=plugin "$pkg")" >/dev/null || fail "old host with the moved plug-in"

# A copy of lvpm without its plug-in names every place it looked.
mkdir "$scratch/lone" && cp "$scratch/b/bin/lvpm" "$scratch/lone/"
if "$scratch/lone/lvpm" --demo tour >"$scratch/lone.log" 2>&1; then fail "lone lvpm ran"; fi
grep -q "no plug-in found: looked for $scratch/lone/" "$scratch/lone.log" || { cat "$scratch/lone.log"; fail "lone lvpm message"; }
grep -q "system's loader path" "$scratch/lone.log" || fail "lone lvpm message names the loader path"
echo "install_test: installed, built, ran, moved and ran again"
