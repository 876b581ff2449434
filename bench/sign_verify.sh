#!/usr/bin/env bash
# Signs and verifies files of 1 KiB, 1 MiB and 256 MiB with the tool, with
# `openssl cms` on the same files and certificate, and hashes them with
# sha256sum; prints wall time (seconds) and peak RSS (KiB) side by side.
#
# usage: bench/sign_verify.sh [path/to/TmrkSignTool]
# Goal: tool sign and verify within 1.1x sha256sum on the big file, no slower
# than openssl cms on any size, peak RSS under 16 MiB everywhere.
set -euo pipefail

tool=$(realpath "${1:-build/TmrkSignTool}")
[[ -x $tool ]] || { echo "no tool at $tool (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A throwaway CA and a signing certificate; the run's store and trust live
# here, never in the user's home.
export HOME=$work XDG_DATA_HOME=$work/data SSL_CERT_FILE=$work/ca.pem SSL_CERT_DIR=$work/nocerts
unset TMRKSIGN_TRACE
mkdir -p data nocerts
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/CN=Bench CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" 2>/dev/null
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem \
  -days 30 -sha256 2>/dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.pfx \
  -passout pass:bench

make_file() {  # name bytes: text lines, like a script
  { yes 'echo "the quick brown fox jumps over the lazy dog" # 0123456789' || true; } | head -c "$2" > "$1"
}

# measure label command...: the best wall time of three runs and the
# largest peak RSS. Exit statuses are ignored (verify of a text file is 1).
declare -A secs rss
measure() {
  local label=$1; shift
  local best="" peak=0 s m
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %M' -o time.out "$@" > /dev/null 2>&1 || true
    read -r s m < <(tail -n 1 time.out)
    if [[ -z $best ]] || awk "BEGIN{exit !($s < $best)}"; then best=$s; fi
    if (( m > peak )); then peak=$m; fi
  done
  secs[$label]=$best
  rss[$label]=$peak
}

printf '%-8s | %-17s | %-17s | %-17s | %-17s | %-17s\n' size "tool sign" "tool verify" \
  "cms sign" "cms verify" "sha256sum"
printf '%-8s | %-17s | %-17s | %-17s | %-17s | %-17s\n' "" "s / KiB" "s / KiB" "s / KiB" \
  "s / KiB" "s / KiB"
for spec in 1KiB:1024 1MiB:1048576 256MiB:268435456; do
  name=${spec%%:*}
  size=${spec##*:}
  make_file content "$size"
  cp content signed
  sync
  measure sha sha256sum content
  measure cmssign openssl cms -sign -binary -in content -signer signer.pem -inkey signer.key \
    -outform DER -out content.p7s
  measure cmsverify openssl cms -verify -binary -inform DER -in content.p7s -content content \
    -CAfile ca.pem -out /dev/null
  # Signing again replaces the block, so every run signs the same content.
  measure toolsign "$tool" -sign -cert signer.pfx -pass bench -time -comment bench signed
  measure toolverify "$tool" -verify signed
  # The tool must have signed it for the timings to mean anything.
  "$tool" -verify signed > verify.out || true
  grep -q "has a valid digital signature" verify.out ||
    { echo "tool did not produce a valid signature for $name:" >&2; cat verify.out >&2; exit 1; }
  row=$(printf '%-8s' "$name")
  for k in toolsign toolverify cmssign cmsverify sha; do
    row+=$(printf ' | %6s / %-8s' "${secs[$k]}" "${rss[$k]}")
  done
  echo "$row"
  rm -f content signed content.p7s
done
