#!/usr/bin/env bash
# The manual pages help2man makes at build time: each names its program and version, lists its
# commands and options from --help, carries the sections added to it, and man formats it.
# Usage: man_pages_test.sh TESSERA_TOOL_MAN TESSERA_CARD_MAN VERSION
set -u
failures=0

check() {
    local page=$1 pattern=$2
    if ! grep -qE -- "$pattern" "$page"; then
        echo "FAIL: $page lacks $pattern"
        failures=$((failures + 1))
    fi
}

for page in "$1" "$2"; do
    if [[ ! -s "$page" ]]; then
        echo "FAIL: $page was not made"
        exit 1
    fi
    check "$page" '^\.SH "?EXIT STATUS"?'
    check "$page" '^\.SH "?SEE ALSO"?'
    check "$page" "$3"
    # man formats it without complaint.
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [[ -n "$warnings" ]]; then
            echo "FAIL: man warns about $page: $warnings"
            failures=$((failures + 1))
        fi
    fi
done
check "$1" '^\.TH TESSERA-TOOL "1"'
check "$2" '^\.TH TESSERA-CARD "1"'
for word in identify info random pin sign verify encrypt decrypt cert pem issue format demo card \
    'edition' 'json' 'card\\-dir' '^\.SH JSON'; do
    check "$1" "$word"
done
for word in new show serve readers 'version'; do
    check "$2" "$word"
done
if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "manual pages: all checks passed"
