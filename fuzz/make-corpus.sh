#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus from the test fixtures and from
# signatures the tool makes itself: fuzz/make-corpus.sh BUILD_DIR, where
# BUILD_DIR holds a normal build of TmrkSignTool. The images in tests/data/pe
# seed the authenticode target directly (scripts/fuzz passes that folder), so
# none are copied here. Needs openssl and iconv.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$1" && pwd)/TmrkSignTool
fixtures=$here/../tests/data/pe
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$tool" ] || { echo "no TmrkSignTool in $1" >&2; exit 1; }
rm -rf "$corpus"
mkdir -p "$corpus"/{arguments,signature_block,signature_reader,signing_time,pfx,time_replies}

# args NAME ARG...: the arguments NUL-separated, without a NUL at the end.
args() {
  local name=$1
  shift
  printf '%s\0' "$@" | head -c -1 >"$corpus/arguments/$name"
}
args sign-pfx -sign -cert signer.pfx -passfile pw.txt -timeRFC1305 time.example -comment "release 1.2" -marker '#' script.sh
args sign-certser -SIGN -certser 1A2B3C -pass secret -time -force script.cmd
args verify-no-marker -verify -marker '' ./a/../b/./script.py
args info-certlist -info -certlist
args plugin -verify -plugincert plugin.der -pluginsign '\x41\x42' lib.dll
args two-commands -sign -remove x
args missing-value -sign -comment

# The signer, trusted through the fixture root, with a store of its own.
openssl pkcs12 -export -in "$fixtures/leaf.pem" -inkey "$fixtures/leaf.key" -passout pass:pw \
  -noiter -nomaciter -out "$work/leaf.pfx"
echo pw >"$work/pw.txt"
export SSL_CERT_FILE=$fixtures/ca.pem SSL_CERT_DIR=$work XDG_DATA_HOME=$work/xdg

# sign NAME MARKER-SELECTOR [options]: a signed copy of the sample script.
sign() {
  local name=$1 selector=$2
  shift 2
  cp "$here/../samples/hello.cmd" "$work/$name"
  "$tool" -sign -cert "$work/leaf.pfx" -passfile "$work/pw.txt" "$@" "$work/$name" >/dev/null
  # Marker selector, a four-byte search pattern, the file.
  { printf "\\x$(printf %02x "$selector")\\x04echo"; cat "$work/$name"; } >"$corpus/signature_block/$name"
}
sign default-marker 0 -time -comment "seed comment"
sign no-marker 1 -marker ''
sign hash-marker 2 -marker '#' -comment "only a comment"
{ printf '\x00\x04echo'; cat "$here/../samples/hello.cmd"; } >"$corpus/signature_block/unsigned"

# The DER of each block: prefixes and the two marker lines off, base64
# decoded, the four-byte length taken off.
der() {
  local file=$1 prefix=$2
  sed -e '1,/-----BEGIN-SIGNATURE-----/d' -e '/-----END-SIGNATURE-----/d' "$work/$file" |
    sed -e "s/^$prefix//" | tr -d '\r' | base64 -d | tail -c +5
}
der default-marker ';;; ' >"$corpus/signature_reader/with-time-and-comment"
der no-marker '' >"$corpus/signature_reader/without-extras"
# An Authenticode signature with an RFC 3161 token, from its certificate table.
image=$fixtures/plugin64-expired-ts.dll
pe=$(od -An -tu4 -j60 -N4 "$image" | tr -d ' ')
table=$(od -An -tu4 -j$((pe + 24 + 144)) -N4 "$image" | tr -d ' ')
length=$(od -An -tu4 -j"$table" -N4 "$image" | tr -d ' ')
tail -c +$((table + 9)) "$image" | head -c $((length - 8)) >"$corpus/signature_reader/authenticode-timestamped"

utf16() { printf '%s' "$2" | iconv -f UTF-8 -t UTF-16LE >"$corpus/signing_time/$1"; }
utf16 local-clock "01/02/2020/10/20/30/Time from this computer (HOST)"
utf16 server "12/31/1999/23/59/59/time.example"
utf16 odd-numbers " +7/-3/ 2038/99/0/0/a/b"
utf16 no-time "label only"

# pfx NAME SELECTOR [pkcs12 options]: selector 0 no password, 1 empty, 2 "pw".
pfx() {
  local name=$1 selector=$2
  shift 2
  openssl pkcs12 -export -in "$work/ec.pem" -inkey "$work/ec.key" "$@" -out "$work/$name.pfx"
  { printf "\\x$(printf %02x "$selector")"; cat "$work/$name.pfx"; } >"$corpus/pfx/$name"
}
openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.key"
openssl req -new -x509 -key "$work/ec.key" -subj "/CN=Fuzz Seed" -days 3650 -out "$work/ec.pem" 2>/dev/null
pfx pbes2 2 -passout pass:pw -noiter -nomaciter
pfx legacy 2 -passout pass:pw -legacy -noiter -nomaciter
pfx empty-password 1 -passout pass: -noiter -nomaciter
pfx plain 0 -passout pass: -keypbe NONE -certpbe NONE -nomac
{ printf '\x02'; cat "$work/leaf.pfx"; } >"$corpus/pfx/rsa-chain"

printf '\xe2\x00\x00\x00' >"$corpus/time_replies/rfc868"
{ printf '\x1c'; head -c 39 /dev/zero; printf '\xe9\x5c\xa3\x80\x00\x00\x00\x00'; } >"$corpus/time_replies/ntp"
head -c 47 /dev/zero >"$corpus/time_replies/ntp-short"

du -sh "$corpus"/*
