#!/usr/bin/env bash
# The bash completions of packaging/bash-completion/: sourced into bash, asked as a shell asks
# them, and checked against the programs' own --help (every option the help lists is offered,
# and nothing the help does not list).
# Usage: completion_test.sh SOURCE_DIR TESSERA_TOOL TESSERA_CARD
set -u
source_dir=$1
tool=$2
card=$3
failures=0

# A stand-in for bash-completion's compopt outside an interactive completion.
compopt() { :; }
# shellcheck source=/dev/null
source "$source_dir/packaging/bash-completion/tessera-tool"
# shellcheck source=/dev/null
source "$source_dir/packaging/bash-completion/tessera-card"

# complete FUNCTION WORD... : the words of the line, the last one being completed ("" for a new
# word); prints the offers one per line, sorted.
complete_line() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect FUNCTION "WORDS" OFFER... : each OFFER is among the offers.
expect() {
    local function=$1 line=$2
    shift 2
    local words
    read -r -a words <<<"$line"
    [[ "$line" == *" " ]] && words+=("")
    local offers
    offers=$(complete_line "$function" "${words[@]}")
    for wanted in "$@"; do
        if ! grep -qxF -- "$wanted" <<<"$offers"; then
            echo "FAIL: '$line' does not offer '$wanted'; it offers: $(tr '\n' ' ' <<<"$offers")"
            failures=$((failures + 1))
        fi
    done
}

# expect_only FUNCTION "WORDS" OFFER... : exactly these offers.
expect_only() {
    local function=$1 line=$2
    shift 2
    local words
    read -r -a words <<<"$line"
    [[ "$line" == *" " ]] && words+=("")
    local offers wanted
    offers=$(complete_line "$function" "${words[@]}")
    wanted=$(printf '%s\n' "$@" | sort)
    if [[ "$offers" != "$wanted" ]]; then
        echo "FAIL: '$line' offers: $(tr '\n' ' ' <<<"$offers") instead of: $*"
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch contract.pdf contract.sig notes.txt

expect _tessera_tool "tessera-tool " identify info random pin sign verify encrypt decrypt cert pem issue format demo card
expect_only _tessera_tool "tessera-tool pi" pin
expect_only _tessera_tool "tessera-tool pin " verify change unlock
expect_only _tessera_tool "tessera-tool cert " read pubkey show check
expect_only _tessera_tool "tessera-tool --edition " issuing token
expect_only _tessera_tool "tessera-tool --edition token -p 2 ce" cert
expect_only _tessera_tool "tessera-tool -p " 1 2 3 4
expect_only _tessera_tool "tessera-tool cert pubkey --format " pem der raw
expect_only _tessera_tool "tessera-tool sign --format " hex bin
expect_only _tessera_tool "tessera-tool sign --o" --output
expect_only _tessera_tool "tessera-tool sign cont" contract.pdf contract.sig
expect_only _tessera_tool "tessera-tool verify contract.pdf -s contract.s" contract.sig
expect_only _tessera_tool "tessera-tool --json pin verify --pin-file no" notes.txt
expect_only _tessera_tool "tessera-tool card new --kind " reader token
expect _tessera_tool "tessera-tool issue --" --ca-key --ca-cert --holder --json --edition
expect_only _tessera_card "tessera-card " new show serve readers
expect_only _tessera_card "tessera-card new --kind " reader token
expect_only _tessera_card "tessera-card show no" notes.txt
expect _tessera_card "tessera-card new --" --kind --serial --force

# The long and short options of a --help text.
help_options() {
    "$@" --help | grep -oE '^ +(-[a-zA-Z], ?)?--[a-z][a-z-]*' | tr ',' '\n' | tr -d ' ' | sort -u
}

# Every option of each command's help is offered after "--" or "-", and nothing else is.
check_command() {
    local function=$1 program=$2 globals=$3
    shift 3
    local words=("$program" "$@")
    local from_help offered
    from_help=$( (help_options "${words[@]}"; [[ -n "$globals" ]] && help_options "$program") | sort -u)
    offered=$(complete_line "$function" "${words[@]}" "-" | sort -u)
    if [[ "$from_help" != "$offered" ]]; then
        echo "FAIL: options of '${words[*]}' differ from its help:"
        diff <(echo "$from_help") <(echo "$offered") | sed 's/^/  /'
        failures=$((failures + 1))
    fi
}

for command in identify info random "pin verify" "pin change" "pin unlock" sign verify encrypt \
    decrypt "cert read" "cert pubkey" "cert show" "cert check" "pem encode" "pem decode" issue \
    format demo "card new" "card show"; do
    # shellcheck disable=SC2086
    check_command _tessera_tool "$tool" globals $command
done
check_command _tessera_tool "$tool" ""
for command in new show serve readers; do
    check_command _tessera_card "$card" "" "$command"
done
check_command _tessera_card "$card" ""

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "completions: all checks passed"
