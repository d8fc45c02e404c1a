#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libre2-dev libzip-dev libprotobuf-dev protobuf-compiler libglib2.0-dev libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libgtk-3-dev libfontconfig-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth libdbusmenu-glib-dev
  libgdk-pixbuf-2.0-dev libxtst-dev desktop-file-utils fonts-dejavu-core fonts-wqy-microhei
  dbus gnome-keyring microsocks iproute2 openssl ca-certificates curl python3
  nodejs chromium
)
# Debian ships npm as its own package; other Node.js builds (nodesource's) bring
# their own npm and conflict with Debian's, so it is added only when none is there.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
