#!/usr/bin/env bash
# Verifies a signed image of 1 MiB and of 100 MiB with the tool's -verify and
# with `osslsigncode verify`, and prints wall time and peak RSS side by side.
# The tool streams the image hash, so its peak RSS should not grow with the
# image. Usage: bench/pe_verify.sh [build-dir]   (needs osslsigncode, time)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/TmrkSignTool
data=tests/data/pe
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
for need in osslsigncode /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SSL_CERT_FILE=$PWD/$data/ca.pem SSL_CERT_DIR=$work HOME=$work XDG_DATA_HOME=$work/data

# measure LABEL COMMAND...: best wall time of three runs and its peak RSS;
# a non-zero exit is reported, not hidden.
measure() {
  local label=$1 best="" rss="" status=0
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || status=$?
    read -r wall kib <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best=$wall rss=$kib; fi
  done
  printf '%-22s %-8s %10s %12s %6s\n' "$label" "$size" "$best" "$rss" "$status"
}

printf '%-22s %-8s %10s %12s %6s\n' "verifier" "image" "wall (s)" "peak RSS KiB" "exit"
for mib in 1 100; do
  size="${mib} MiB"
  # The fixture library with an overlay of zeros, then signed: the whole
  # overlay is inside the hashed range.
  cp "$data/plugin64.dll" "$work/big.dll"
  truncate -s "$((mib * 1024 * 1024))" "$work/big.dll"
  rm -f "$work/big-signed.dll"
  osslsigncode sign -certs "$data/leaf.pem" -key "$data/leaf.key" -h sha256 \
    -in "$work/big.dll" -out "$work/big-signed.dll" >/dev/null
  measure "TmrkSignTool -verify" "$tool" -verify "$work/big-signed.dll"
  measure "osslsigncode verify" osslsigncode verify -CAfile "$SSL_CERT_FILE" -in "$work/big-signed.dll"
done
