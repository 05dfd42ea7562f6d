#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need, from Debian's apt only.
# Idempotent: when every package is present it does nothing; otherwise it runs `apt-get update`
# once and installs what is missing. Works as root on a bare Debian 12, or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 git
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libasio-dev libicu-dev
  nlohmann-json3-dev libsimdjson-dev
  libsqlite3-dev zlib1g-dev sqlite3 unzip
  librust-blake3-dev b3sum
  libcurl4-openssl-dev libcpp-httplib-dev
  libcli11-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev libswscale-dev libswresample-dev libx264-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libtiff-dev libgif-dev libopenexr-dev
  libcairo2-dev libpango1.0-dev libharfbuzz-dev libfontconfig-dev fonts-dejavu-core
  ffmpeg
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-randr0-dev libxcb-xfixes0-dev
  libxcb-damage0-dev libxcb-xinput-dev libxcb-xtest0-dev linux-libc-dev
  libpulse-dev pulseaudio pulseaudio-utils xvfb xdotool
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev x11-xkb-utils
  nodejs chromium
)
# npm installs the page tests' JavaScript packages from their lockfile. A Node.js that brings its
# own npm (not Debian's) conflicts with Debian's npm package: add it only when there is no npm.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -q
"${run[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
