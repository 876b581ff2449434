#!/usr/bin/env bash
# Signs, verifies and removes on a sparse file just past 4 GiB (a script
# line, then a hole): the tool's 64-bit offsets at work, and its speed on a
# file that size against `openssl dgst -sha256`, in paired runs
# (bench/paired.sh). Remove and issigned read only the file's tail.
#
# usage: bench/sparse_4g.sh [path/to/TmrkSignTool] [pairs]
# Goals: sign and verify at most 1.0x openssl dgst; remove and issigned under
# 0.05 s; peak RSS at most 8 MiB.
set -euo pipefail

tool=$(realpath "${1:-build/TmrkSignTool}")
runs=${2:-3}
[[ -x $tool ]] || { echo "no tool at $tool (build first)" >&2; exit 1; }
source "$(dirname "$0")/paired.sh"

work=$(mktemp -d)
trap 'rm -rf "$work" "$PAIRED_TMP"*' EXIT
cd "$work"
export HOME=$work XDG_DATA_HOME=$work/data SSL_CERT_FILE=$work/ca.pem SSL_CERT_DIR=$work/no-certs
unset TMRKSIGN_TRACE
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/CN=Bench Root" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" 2>/dev/null
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 30 \
  -sha256 2>/dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -out signer.pfx -passout pass:bench

echo 'echo sparse' > sparse.sh
truncate -s $(((1 << 32) + 4097)) sparse.sh
# The runs mean something only if the tool does its work.
out=$("$tool" -sign -cert signer.pfx -pass bench sparse.sh || true)
[[ $out == *"was properly signed"* ]] || { echo "sign failed: $out" >&2; exit 1; }
out=$("$tool" -verify sparse.sh || true)
[[ $out == *"has a valid digital signature"* ]] || { echo "verify failed: $out" >&2; exit 1; }

row() {  # run peer
  printf '%-22s %-13s | %8.3f %8.3f %5.2fx | %5.1f MiB\n' "$1" "$2" "$MEDIAN_A" "$MEDIAN_B" "$RATIO" \
    "$(awk -v k="$PEAK_A" 'BEGIN { print k / 1024 }')"
}
echo "medians of paired runs; wall seconds tool, peer, ratio; peak RSS of the tool"
A=("$tool" -sign -cert signer.pfx -pass bench sparse.sh)
B=(openssl dgst -sha256 sparse.sh)
paired "$runs"
row "sign 4 GiB + 4 KiB" "dgst -sha256"
A=("$tool" -verify sparse.sh)
paired "$runs"
row "verify 4 GiB + 4 KiB" "dgst -sha256"
# Tail-only runs, timed once each; the remove right after a sign.
once() {  # label command...
  local start end
  start=$(date +%s%N)
  "${@:2}" > /dev/null || true
  end=$(date +%s%N)
  printf '%-22s %8.3f s\n' "$1" "$(awk -v ns=$((end - start)) 'BEGIN { print ns / 1e9 }')"
}
once issigned "$tool" -issigned sparse.sh
once remove "$tool" -remove sparse.sh
