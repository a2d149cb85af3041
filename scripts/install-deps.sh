#!/usr/bin/env bash
# Installs everything the build, the tests and the tools need on Debian 12 or 13.
# Safe to run again: installed packages are skipped by apt, and yyjson is only
# fetched when the installed version is missing or too old.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake ninja-build g++ pkg-config python3 clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  valgrind python3-matplotlib curl ca-certificates openssl
  abigail-tools dpkg-dev debhelper lintian
  mpv libmpv-dev ffmpeg
  xvfb xauth x11-utils celluloid smplayer
  vlc-bin vlc-plugin-base libvlccore-dev
  fuse3 libfuse3-dev
  kodi kodi-addons-dev sqlite3
  groff-base
)

have_all_packages() {
  dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -vc 'install ok installed' | grep -qx 0
}

yyjson_ok() {
  # 0.10.0 is the first release with the API the library uses.
  local v
  v=$(dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 0.10.0
}

apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then $SUDO apt-get update -qq; apt_updated=1; fi
}

if ! have_all_packages; then
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
fi

# The release's own mirror, read from the machine's apt sources (deb822 or
# one-line form), so no host name is written down here.
debian_mirror() {
  local uri
  uri=$(grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -v -- '-security' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
          | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
          | grep -v -- '-security' | head -n 1 || true)
  fi
  printf '%s' "$uri"
}

install_yyjson_from_trixie() {
  local mirror work
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "install-deps: no Debian mirror found in the apt sources" >&2
    exit 1
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/sources.list.d"
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' \
    "$mirror" > "$work/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$work/sources.list"
              -o "Dir::Etc::SourceParts=$work/sources.list.d"
              -o "Dir::State::Lists=$work/lists"
              -o "Dir::Cache::Archives=$work/archives"
              -o "APT::Get::List-Cleanup=0")
  $SUDO apt-get "${opts[@]}" update -qq
  (cd "$work" && $SUDO apt-get "${opts[@]}" download libyyjson0 libyyjson-dev)
  $SUDO apt-get install -y -qq "$work"/libyyjson0_*.deb "$work"/libyyjson-dev_*.deb
}

if ! yyjson_ok; then
  apt_update
  if apt-cache show libyyjson-dev >/dev/null 2>&1 \
     && dpkg --compare-versions "$(apt-cache policy libyyjson-dev | awk '/Candidate:/ {print $2}')" ge 0.10.0; then
    $SUDO apt-get install -y -qq --no-install-recommends libyyjson-dev
  else
    install_yyjson_from_trixie
  fi
fi

if ! yyjson_ok; then
  echo "install-deps: yyjson 0.10 or later could not be installed" >&2
  exit 1
fi
echo "install-deps: ready (yyjson $(dpkg-query -W -f='${Version}' libyyjson-dev))"
