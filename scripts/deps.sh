#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Fast when everything is already there: dpkg is asked first, apt only when something is missing.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build ccache mold pkg-config make git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsodium-dev libb2-dev libxxhash-dev xxhash
  libhiredis-dev redis-server redis-tools
  libcurl4-openssl-dev libssl-dev ca-certificates libisal-dev libfmt-dev libicu-dev
  pybind11-dev python3 python3-dev python3-pytest python3-pytest-asyncio
  python3-pip python3-venv python3-setuptools python3-wheel python3-mypy
  libgtest-dev libgmock-dev googletest libbenchmark-dev libconcurrentqueue-dev
  b3sum coreutils python3-nacl
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc python3-grpcio
  python3-cryptography python3-xxhash
  libsqlite3-dev
  nftables iproute2 vde-switch vde-wirefilter
  faketime
  prometheus
  clang libclang-rt-14-dev
  clang-format-14 clang-tidy-16
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The payment tests check our typed data, transactions and URLs against pinned JavaScript peers; the MCP
# interop test runs the MCP SDK.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The pinned packages, from the lock file, only when they are missing or the lock changed.
node_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/payments/node"
if [ -f "$node_dir/package-lock.json" ] && \
   { [ ! -f "$node_dir/node_modules/.package-lock.json" ] || \
     [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; }; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The MCP adapter's interop test runs the pinned MCP SDK (server and stdio client).
mcp_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/mcp/interop"
if [ -f "$mcp_dir/package-lock.json" ] && \
   { [ ! -f "$mcp_dir/node_modules/.package-lock.json" ] || \
     [ "$mcp_dir/package-lock.json" -nt "$mcp_dir/node_modules/.package-lock.json" ]; }; then
  npm ci --prefix "$mcp_dir" --no-audit --no-fund --loglevel=error
fi
