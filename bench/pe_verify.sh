#!/usr/bin/env bash
# Verifies a signed image of 1 MiB and of 256 MiB with the tool's -verify and
# with `osslsigncode verify`, on trust laid out as Debian lays it, and prints
# medians of paired runs (bench/paired.sh) and the peak RSS of each side. The
# tool streams the image hash, so its peak RSS should not grow with the image.
#
# usage: bench/pe_verify.sh [build-dir] [pairs]   (needs osslsigncode, time)
#
# Trust: the system's certificates and the fixture root in a hashed directory
# (SSL_CERT_DIR) for the tool; the same roots as one bundle file (-CAfile) for
# osslsigncode, which reads no directory. Copies in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
tool=$(realpath "$build/TmrkSignTool")
data=$PWD/tests/data/pe
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
for need in osslsigncode openssl /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
source bench/paired.sh

work=$(mktemp -d)
trap 'rm -rf "$work" "$PAIRED_TMP"*' EXIT
export HOME=$work XDG_DATA_HOME=$work/data SSL_CERT_DIR=$work/certs
unset SSL_CERT_FILE TMRKSIGN_TRACE
mkdir -p "$work/certs"
cp -L /etc/ssl/certs/*.pem "$work/certs/" 2>/dev/null || true
cp "$data/ca.pem" "$work/certs/fixture-root.pem"
openssl rehash "$work/certs"
cat /etc/ssl/certs/ca-certificates.crt "$data/ca.pem" > "$work/bundle.crt" 2>/dev/null ||
  cp "$data/ca.pem" "$work/bundle.crt"

echo "medians of paired runs; seconds; peak RSS in MiB"
printf '%-8s | %-23s | %-23s | %-11s\n' image "wall: tool peer ratio" "CPU: tool peer ratio" \
  "RSS: tool peer"
for mib in 1 256; do
  # The fixture library with an overlay of zeros, then signed: the whole
  # overlay is inside the hashed range.
  cp "$data/plugin64.dll" "$work/big.dll"
  truncate -s "$((mib * 1024 * 1024))" "$work/big.dll"
  rm -f "$work/big-signed.dll"
  osslsigncode sign -certs "$data/leaf.pem" -key "$data/leaf.key" -h sha256 \
    -in "$work/big.dll" -out "$work/big-signed.dll" >/dev/null
  "$tool" -verify "$work/big-signed.dll" | grep -q "has a valid digital signature" ||
    { echo "the tool does not find the $mib MiB image valid" >&2; exit 1; }
  osslsigncode verify -CAfile "$work/bundle.crt" -in "$work/big-signed.dll" >/dev/null ||
    { echo "osslsigncode does not find the $mib MiB image valid" >&2; exit 1; }
  A=("$tool" -verify "$work/big-signed.dll")
  B=(osslsigncode verify -CAfile "$work/bundle.crt" -in "$work/big-signed.dll")
  paired "$runs"
  printf '%-8s | %7.4f %7.4f %5.2fx | %7.4f %7.4f %5.2fx | %5.1f %5.1f\n' "$mib MiB" "$MEDIAN_A" \
    "$MEDIAN_B" "$RATIO" "$CPU_A" "$CPU_B" "$CPU_RATIO" \
    "$(awk -v k="$PEAK_A" 'BEGIN { print k / 1024 }')" "$(awk -v k="$PEAK_B" 'BEGIN { print k / 1024 }')"
done
