#!/usr/bin/env bash
# Installs the Debian packages the agent needs to build, test and run, when missing.
set -euo pipefail
PACKAGES=(
  cmake ninja-build ccache g++ pkg-config
  qtbase5-dev qttools5-dev-tools libqt5svg5-dev
  libsqlite3-dev zlib1g-dev libssl-dev libzip-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev qtkeychain-qt5-dev libsecret-1-0 libboost-stacktrace-dev
  libdeflate-dev libgtest-dev libgmock-dev
  microsocks xvfb gnome-keyring dbus-x11 imagemagick trayer openssl
)
missing=()
for p in "${PACKAGES[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
