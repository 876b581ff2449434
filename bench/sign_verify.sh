#!/usr/bin/env bash
# Signs and verifies scripts with the tool on trust laid out as Debian lays it,
# and times the peers on the same files: `openssl cms -sign` / `-verify` for a
# 1 KiB script, `openssl dgst -sha256` for 256 MiB and 1 GiB. Prints medians
# of paired runs (bench/paired.sh) and the peak RSS of each side.
#
# usage: bench/sign_verify.sh [path/to/TmrkSignTool] [pairs for 1 KiB]
# Goals: sign and verify of 1 KiB at most 1.0x openssl cms (the tool also
# checks the signer's chain when it signs), of 256 MiB and 1 GiB at most
# 0.95x openssl dgst, peak RSS at most 8 MiB at every size.
#
# The trust layout, built in a temporary directory (no system file changes):
#   certs/                 the system's certificates and a test root, hashed
#                          with `openssl rehash`, as /etc/ssl/certs is
#   ca-certificates.crt    the system bundle with the test root appended
# "system" runs name only the directory (SSL_CERT_DIR): the bundle is then
# OpenSSL's own default file, as on an installed system, which the tool reads
# only when the directory gives no trusted chain. "bundle named" runs also set
# SSL_CERT_FILE to the copied bundle, which the tool then reads up front.
set -euo pipefail

tool=$(realpath "${1:-build/TmrkSignTool}")
small_runs=${2:-21}
[[ -x $tool ]] || { echo "no tool at $tool (build first)" >&2; exit 1; }
for need in openssl /usr/bin/time /etc/ssl/certs/ca-certificates.crt; do
  command -v "$need" >/dev/null || [[ -e $need ]] || { echo "missing: $need" >&2; exit 1; }
done
source "$(dirname "$0")/paired.sh"

work=$(mktemp -d)
trap 'rm -rf "$work" "$PAIRED_TMP"*' EXIT
cd "$work"
export HOME=$work XDG_DATA_HOME=$work/data
unset TMRKSIGN_TRACE SSL_CERT_FILE SSL_CERT_DIR
mkdir -p data trust/certs

# A throwaway root and a signing certificate in a PFX, as a user has them.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj "/CN=Bench Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" 2>/dev/null
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem \
  -days 30 -sha256 2>/dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.pfx \
  -passout pass:bench

cp -L /etc/ssl/certs/*.pem trust/certs/ 2>/dev/null || true
cp ca.pem trust/certs/bench-root.pem
openssl rehash trust/certs
cat /etc/ssl/certs/ca-certificates.crt ca.pem > trust/ca-certificates.crt
system_layout=("SSL_CERT_DIR=$work/trust/certs")
named_layout=("SSL_CERT_DIR=$work/trust/certs" "SSL_CERT_FILE=$work/trust/ca-certificates.crt")

make_file() {  # name bytes: text lines, like a script
  { yes 'echo "the quick brown fox jumps over the lazy dog" # 0123456789' || true; } | head -c "$2" > "$1"
}

# The runs mean something only if each side does its work.
check_tool() {  # layout...
  env "$@" "$tool" -sign -cert signer.pfx -pass bench -time -comment bench signed > sign.out || true
  env "$@" "$tool" -verify signed > verify.out || true
  grep -q "was properly signed" sign.out && grep -q "has a valid digital signature" verify.out ||
    { echo "the tool did not sign and verify with $*:" >&2; cat sign.out verify.out >&2; exit 1; }
}
check_cms() {  # layout...
  env "$@" openssl cms -sign -binary -in content -signer signer.pem -inkey signer.key -outform DER \
    -out content.p7s
  env "$@" openssl cms -verify -binary -inform DER -in content.p7s -content content -out /dev/null \
    2>/dev/null || { echo "openssl cms -verify failed with $*" >&2; exit 1; }
}

row() {  # run peer
  printf '%-24s %-13s | %7.4f %7.4f %5.2fx | %7.4f %7.4f %5.2fx | %5.1f %5.1f\n' "$1" "$2" \
    "$MEDIAN_A" "$MEDIAN_B" "$RATIO" "$CPU_A" "$CPU_B" "$CPU_RATIO" \
    "$(awk -v k="$PEAK_A" 'BEGIN { print k / 1024 }')" "$(awk -v k="$PEAK_B" 'BEGIN { print k / 1024 }')"
}

echo "medians of paired runs; seconds; peak RSS in MiB"
printf '%-24s %-13s | %-23s | %-23s | %-11s\n' run peer "wall: tool peer ratio" \
  "CPU: tool peer ratio" "RSS: tool peer"

make_file content 1024
cp content signed
for layout in system named; do
  declare -n env_of=${layout}_layout
  check_tool "${env_of[@]}"
  check_cms "${env_of[@]}"
  A=(env "${env_of[@]}" "$tool" -sign -cert signer.pfx -pass bench -time -comment bench signed)
  B=(env "${env_of[@]}" openssl cms -sign -binary -in content -signer signer.pem -inkey signer.key
     -outform DER -out content.p7s)
  paired "$small_runs"
  row "sign 1 KiB ($layout)" "cms -sign"
  A=(env "${env_of[@]}" "$tool" -verify signed)
  B=(env "${env_of[@]}" openssl cms -verify -binary -inform DER -in content.p7s -content content
     -out /dev/null)
  paired "$small_runs"
  row "verify 1 KiB ($layout)" "cms -verify"
  unset -n env_of
done

for spec in 256MiB:268435456:7 1GiB:1073741824:5; do
  IFS=: read -r name size runs <<< "$spec"
  make_file content "$size"
  cp content signed
  check_tool "${system_layout[@]}"
  A=(env "${system_layout[@]}" "$tool" -sign -cert signer.pfx -pass bench -time -comment bench signed)
  B=(openssl dgst -sha256 content)
  paired "$runs"
  row "sign $name (system)" "dgst -sha256"
  A=(env "${system_layout[@]}" "$tool" -verify signed)
  paired "$runs"
  row "verify $name (system)" "dgst -sha256"
  rm -f content signed content.p7s
done
