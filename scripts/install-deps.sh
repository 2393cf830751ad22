#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine:
# the native toolchain and libraries, the MinGW cross toolchain, Wine, and the
# test tools. Safe to run again; apt skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 curl python3 python3-websockets
  # promtool, for the relay's /metrics, its alert rules and their tests.
  prometheus
  # MinGW's binutils bring windres, which compiles the launcher's version
  # block and manifest.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  dpkg-dev zip unzip
  # The relay package's check: systemd-analyze for its unit (nothing is
  # started), openssl for its certificates (and the players' release check
  # for its throwaway code-signing ones).
  systemd openssl
  # Authenticode signing of the players' release, and checking it.
  osslsigncode
  # The relay behind a reverse proxy: the README's nginx block, run by the
  # relay's tests in front of a relay (on loopback, from a folder of their
  # own); logrotate checks the package's rotation of the relay's --log.
  nginx-light logrotate
  # The relay cluster: nodes meet through NATS (JetStream's key-value store
  # hands out the seats), and the tests start a real nats-server.
  nats-server libnats-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "install-deps: all packages present"
fi
