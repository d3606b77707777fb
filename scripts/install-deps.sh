#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need, where they are missing.
# With --lab also those of the CI stage on real serial drivers (.ci/lab-stage): QEMU, a static
# busybox and cpio for the driver lab's virtual machine.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libqt6opengl6-dev qt6-serialport-dev qt6-tools-dev qt6-tools-dev-tools libgl-dev
  libsqlite3-dev
  libgtest-dev googletest
  g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  xvfb xauth imagemagick fonts-dejavu-core
  srecord
  dpkg-dev file lintian librsvg2-bin
)
if [ "${1:-}" = --lab ]; then
  packages+=(qemu-system-x86 busybox-static cpio)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
