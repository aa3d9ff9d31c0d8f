#!/bin/sh
# Fails unless the shared library defines exactly the six reader entry points and the four extras
# of tessera/reader_extras.h as dynamic symbols.
set -eu
expected="CT_close CT_open CT_reset DesEncrypt ICC_reset ICC_tsi_api TesseraReader_Backend TesseraReader_LastCardStatus TesseraReader_LastError TesseraReader_ListReaders"
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
