#!/usr/bin/env bash
# Builds the SSH test peer into BUILD_DIR/tests/peer/tarvo-ssh-peer with Debian's Go and
# golang-golang-x-crypto-dev, in GOPATH mode: no module downloads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:?usage: build.sh BUILD_DIR}")/tests/peer
mkdir -p "$out"
cd "$here"
GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$out/go-cache" \
  go build -o "$out/tarvo-ssh-peer" . 2>&1 || exit 1
