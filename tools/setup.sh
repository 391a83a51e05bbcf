#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing (needs root for apt-get).
set -euo pipefail
packages=(cmake ninja-build g++ make pkg-config libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev binutils
          libflatbuffers-dev flatbuffers-compiler libprotobuf-dev protobuf-compiler "$@")
missing=()
# The Python bindings' tests need an interpreter; the package is built and installed into a
# virtual environment offline, with Debian's build tools; mypy checks its type hints.
packages+=(python3 python3-venv python3-pip python3-setuptools python3-wheel python3-mypy)
# `make package` builds .deb files: dpkg-shlibdeps writes the runtime package's dependencies.
packages+=(dpkg-dev file)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The interop tests and the Node.js bindings run on Debian's Node.js (18) or any newer one already
# on the machine, whichever package brought it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: install them with apt-get first" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "Node.js $(node --version) is too old: 18 or newer is needed" >&2
  exit 1
fi
