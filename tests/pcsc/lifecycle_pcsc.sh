#!/usr/bin/env bash
# The end-to-end lifecycle (tests/e2e/lifecycle_test.cpp, both editions) through pcscd and vpcd:
# the same test program with TESSERA_E2E_READER set, its card files served into the readers.
#   lifecycle_pcsc.sh <source-dir> <build-dir> lifecycle|persist
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
MODE=$3
. "$SOURCE_DIR/tests/pcsc/served_cards.sh"
require_pcsc

cards=$WORK/cards
mkdir -p "$cards"
run_lifecycle() {  # run_lifecycle <reader setting> <gtest filter>
  TESSERA_BUILD_DIR=$BUILD_DIR LD_LIBRARY_PATH=$BUILD_DIR/readers/virtual:$BUILD_DIR/client \
    TESSERA_E2E_CARD_DIR=$cards TESSERA_E2E_READER=$1 \
    timeout 300 "$BUILD_DIR/tests/lifecycle_tests" --gtest_filter="$2" --gtest_brief=1
}

case "$MODE" in
  lifecycle)
    # The test replaces COM1.card and COM2.card with new cards; the served card is read again at
    # every reset, which every opening of the product does.
    "$TOOL" new "$cards/COM1.card" --kind reader >/dev/null
    "$TOOL" new "$cards/COM2.card" --kind token >/dev/null
    serve "$cards/COM1.card" 0
    serve "$cards/COM2.card" 1
    wait_card 0
    wait_card 1
    run_lifecycle pcsc 'Lifecycle.*'
    ;;
  persist)
    # Port 3 has no third reader: the name pins every port to the first one.
    "$TOOL" new "$cards/COM3.card" --kind reader >/dev/null
    serve "$cards/COM3.card" 0
    wait_card 0
    run_lifecycle 'pcsc:Virtual PCD 00 00' Persist.IssueCard
    run_lifecycle 'pcsc:Virtual PCD 00 00' Persist.UseCardInAnotherProcess
    ;;
  *)
    echo "usage: $0 <source-dir> <build-dir> lifecycle|persist" >&2
    exit 2
    ;;
esac
