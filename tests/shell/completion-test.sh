#!/usr/bin/env bash
# Calls the bash completion functions of both programs as bash would on <Tab>
# and compares what they offer, with a personal store made here holding one
# certificate that can sign and one that cannot.
# Usage: completion-test.sh <completion dir> <TmrkSignTool> <tmrkstore>
set -uo pipefail

completions=$(realpath "$1")
tool=$(realpath "$2")
store=$(realpath "$3")
framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
    echo "bash-completion is not installed"
    exit 77
fi
# The framework reads settings that a test shell leaves unset.
set +u
# shellcheck source=/dev/null
source "$framework"
# shellcheck source=/dev/null
source "$completions/TmrkSignTool"
# shellcheck source=/dev/null
source "$completions/tmrkstore"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data
mkdir "$work/bin" "$work/files" "$work/files/sub"
ln -s "$tool" "$work/bin/TmrkSignTool"
ln -s "$store" "$work/bin/tmrkstore"
PATH=$work/bin:$PATH

# One certificate with its key, one without.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
    -days 2 -subj /CN=Completion -set_serial 0x1A2B3C4D 2>/dev/null &&
    openssl pkcs12 -export -inkey "$work/k.pem" -in "$work/c.pem" -out "$work/c.pfx" \
        -passout pass:pw &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k2.pem" -out "$work/c2.der" \
        -outform DER -days 2 -subj /CN=Keyless -set_serial 0x5E6F 2>/dev/null &&
    printf 'pw\n' >"$work/pw" &&
    tmrkstore import "$work/c.pfx" -passfile "$work/pw" >/dev/null &&
    tmrkstore import "$work/c2.der" >/dev/null || {
    echo "could not make the store"
    exit 1
}
touch "$work/files/a.pfx" "$work/files/b.txt" "$work/files/c.der"
cd "$work/files" || exit 1

failures=0
# expect LINE WANTED: completes LINE (the cursor at its end) and compares the
# sorted offers with WANTED.
expect()
{
    local line=$1 wanted=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$line' offered '$got', wanted '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "TmrkSignTool -s" "-sign"
expect "TmrkSignTool --v" "--version"
expect "TmrkSignTool -sign -certser " "1a2b3c4d"
expect "TmrkSignTool -sign -certser 1A" "1a2b3c4d"
expect "TmrkSignTool -SIGN -cert " "a.pfx sub"
expect "TmrkSignTool -verify -cert " "a.pfx c.der sub"
expect "TmrkSignTool -sign -passfile " "a.pfx b.txt c.der sub"
expect "TmrkSignTool -sign -pass " ""
expect "TmrkSignTool -sign -k" "-key"
expect "TmrkSignTool -sign -key " "pkcs11:"
expect "TmrkSignTool -sign -key pkcs11:x -cert " "a.pfx c.der sub"
expect "TmrkSignTool -verify -" "-cert -comment -json -marker -pluginsign"
expect "TmrkSignTool -remove -f" "-force"
expect "TmrkSignTool -info -cert" "-cert -certlist"
expect "TmrkSignTool -help -" ""
expect "TmrkSignTool -issigned " "a.pfx b.txt c.der sub"
expect "tmrkstore " "delete help import import-ref list version"
expect "tmrkstore import-ref " "c.der sub"
expect "tmrkstore import-ref c.der " "pkcs11:"
expect "tmrkstore delete " "1a2b3c4d 5e6f"
expect "tmrkstore delete 1a2b3c4d " ""
expect "tmrkstore import " "a.pfx c.der sub"
expect "tmrkstore import a.pfx -" "-keypassfile -passfile -protect"
expect "tmrkstore import a.pfx -keypassfile " "a.pfx b.txt c.der sub"
expect "tmrkstore list " ""

if ((failures > 0)); then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "all completions as expected"
