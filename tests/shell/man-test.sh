#!/usr/bin/env bash
# The man pages render without a groff warning and document every option and
# command that the programs' own usage texts name, so a new option cannot
# reach the usage text without reaching its man page.
# Usage: man-test.sh <man page dir> <TmrkSignTool> <tmrkstore>
set -uo pipefail

pages=$1
tool=$2
store=$3
if ! command -v man >/dev/null; then
    echo "man is not installed"
    exit 77
fi

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}


for page in TmrkSignTool.1 tmrkstore.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$pages/$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$page: $warnings"
done

# documents PAGE NAME...: each NAME heads an entry of the page's lists, such
# as "-cert file" or "-time [host], -timeRFC867 [host]".
documents()
{
    local page=$1 headings name
    shift
    # Wide lines, so that no heading is broken or hyphenated.
    headings=$(LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$pages/$page" 2>/dev/null | col -b |
        grep -E '^ {7}[-a-z]')
    for name in "$@"; do
        grep -qE -- "(^ {7}|, )$name( |,|$)" <<<"$headings" || fail "$page has no entry for $name"
    done
}

# The names of the usage text, "-time[RFC867,RFC1305]" standing for three.
mapfile -t names < <("$tool" -help | sed -n 's/^ *\(-[A-Za-z]*\)\(\[\([^]]*\)\]\)\{0,1\}\t.*/\1 \3/p' |
    while read -r name variants; do
        echo "$name"
        for variant in ${variants//,/ }; do echo "$name$variant"; done
    done)
((${#names[@]} >= 15)) || fail "only ${#names[@]} options read from the usage text: ${names[*]}"
# -passfile and -key stay out of the usage text, which is kept as it was.
documents TmrkSignTool.1 "${names[@]}" -passfile -key --help --version
[[ $(LC_ALL=C.UTF-8 man -l "$pages/TmrkSignTool.1" | col -b) == *"$("$tool" -version)"* ]] ||
    fail "TmrkSignTool.1 does not show the version the program prints"

mapfile -t names < <("$store" help | sed -n 's/^  \([a-z][-a-z]*\)\( .*\)\{0,1\}$/\1/p')
mapfile -t options < <("$store" help | grep -oE -- '\[-[a-z]+' | tr -d '[' | sort -u)
((${#names[@]} >= 5)) || fail "only ${#names[@]} commands read from the usage text: ${names[*]}"
documents tmrkstore.1 "${names[@]}" "${options[@]}"

if ((failures > 0)); then
    echo "$failures problem(s) in the man pages"
    exit 1
fi
echo "man pages clean and complete"
