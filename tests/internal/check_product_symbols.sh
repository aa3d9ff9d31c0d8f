#!/bin/sh
# Fails when a helper that only tests and benchmarks use is defined in a built Tessera_Dozadu1:
# they belong to tests/internal, never to the shipped library's objects.
# Usage: check_product_symbols.sh LIBRARY...
set -u
helpers='DesDecryptBlock|Crypt<false>|Sha1ForcePath|Sha1ActivePath|Sha1ShaNiAvailable|Sha1InitOnPath|Sha1ChosenPath|Sha1OnPath|HexToBytes|LoadTemplate|tessera::testing::'
status=0
for library in "$@"; do
    if [ ! -f "$library" ]; then
        echo "no library at $library" >&2
        status=1
        continue
    fi
    # Every symbol the file defines, local ones included (the version script hides them from
    # callers but they are still in the objects).
    found=$(nm -C --defined-only "$library" | grep -E "$helpers")
    if [ -n "$found" ]; then
        echo "$library defines test-only helpers:" >&2
        echo "$found" >&2
        status=1
    else
        echo "$library: no test-only helpers"
    fi
done
exit $status
