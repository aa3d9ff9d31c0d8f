#!/usr/bin/env bash
# Runs the 32-bit Windows build's tests under Wine, in a fresh 32-bit prefix, without a display:
#   - the scripted-reader tests of both editions (abi_tests), in folders that hold both reader
#     libraries, only tessera.dll, or neither; the unit tests of both editions;
#   - the lifecycle on virtual cards (lifecycle_tests), also across two processes;
#   - what only Windows has (windows_tests): the loader binding each edition's reader library
#     by the DLLs in the program's folder, card files on Win32 files; the token edition never
#     binding a reader library from the folder a program starts from or a relative PATH entry,
#     only from the program's folder, the system folder or an absolute PATH entry;
#   - a plain C program linked against each edition's import libraries, MinGW's and Microsoft's
#     format (c_abi_*), and built from each zip of `dist` alone and run in its bin folder;
#   - the reference session: the same card files and inputs on Linux and under Wine must give
#     the same output, the same card exchanges and the same card files afterwards;
#   - the reader libraries' PC/SC path over winscard.dll: a test double of it
#     (tests/doubles/winscard) beside the programs, loaded with WINEDLLOVERRIDES=winscard=n,
#     serves card files; the PC/SC reader tests and the lifecycle run through it, T=1 and T=0;
#   - the packages: what each zip holds, the sample program built with its own build line from
#     the zip alone and run, tessera-tool.exe from the zip, the help texts;
#   - the version resource of every DLL and EXE, read back and compared with project(VERSION).
#
#   scripts/test-windows.sh [windows build] [linux build]     (default: build-mingw build)
#
# Needs the Windows build's targets windows_test_folders and dist, and the Linux build's
# reference_session, tessera-card, editions and reader libraries (scripts/test.sh builds both).
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(realpath "${1:-build-mingw}")
linux=$(realpath "${2:-build}")
folders=$win/wintest
work=$win/wine-work
started=$(date +%s)

if [ ! -d "$folders" ] || ! ls "$win"/dist/*.zip >/dev/null 2>&1; then
  echo "no $folders or $win/dist: build the targets windows_test_folders and dist first"
  exit 1
fi
for need in "$linux/tests/reference_session" "$linux/card/tessera-card"; do
  if [ ! -x "$need" ]; then
    echo "no $need: build the Linux build first"
    exit 1
  fi
done

# Four fresh 32-bit prefixes, each with its own wineserver: the tests run in four groups at once
# (a Wine test leaves most of the CPU idle, waiting on its server).  C:\windows\system32 is what
# GetSystemDirectoryA returns there.  No Mono or Gecko (nothing here needs them), no display, no
# debug chatter.
export WINEARCH=win32 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
prefixes=("$win/wine-prefix-a" "$win/wine-prefix-b" "$win/wine-prefix-c" "$win/wine-prefix-d")
# Wine keeps each server's socket folder in TMPDIR and leaves it there: a folder of this run,
# removed once the servers have stopped.
wine_tmp=$win/wine-tmp
export TMPDIR=$wine_tmp
stop_servers() {
  local prefix
  for prefix in "${prefixes[@]}"; do
    [ -d "$prefix" ] || continue
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
  done
}
group_pids=()
on_exit() {
  local status=$?
  if [ ${#group_pids[@]} -gt 0 ]; then
    kill "${group_pids[@]}" 2>/dev/null || true
    wait "${group_pids[@]}" 2>/dev/null || true
  fi
  stop_servers
  rm -rf "$wine_tmp"
  exit $status
}
trap on_exit EXIT
trap 'exit 130' INT TERM HUP
stop_servers  # servers left from an earlier run of these prefixes only
rm -rf "${prefixes[@]}" "$win/wine-prefix" "$work" "$wine_tmp"
mkdir -p "$work" "$wine_tmp"
for prefix in "${prefixes[@]}"; do
  (WINEPREFIX=$prefix wineboot -i >/dev/null 2>&1 && WINEPREFIX=$prefix wineserver -w) &
done
wait
for prefix in "${prefixes[@]}"; do
  if [ ! -d "$prefix/drive_c/windows/system32" ]; then
    echo "wineboot made no $prefix/drive_c/windows/system32"
    exit 1
  fi
done
echo "Wine prefixes ready ($(($(date +%s) - started)) s)"
# The tests may write casign.cer into this prefix's system directory.
export TESSERA_TEST_OWNS_SYSTEM_DIR=1

# Wine's drive Z: is the Unix root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

failures=()
# run <name> <folder> <program> [arguments...]: runs a Windows program in its folder (under
# $folders unless absolute), with the caller's environment; the output goes to $work/<name>.log
# and is shown on failure.
run() {
  local name=$1 folder=$2
  shift 2
  local log=$work/$name.log
  case $folder in /*) ;; *) folder=$folders/$folder ;; esac
  # libgcrypt's entropy gatherer asks for disk statistics Wine does not keep: noise.
  if (cd "$folder" && wine "$@") 2>&1 | tr -d '\r' | { grep -v "run 'diskperf -y'" || true; } \
    >"$log"; then
    local summary
    summary=$(grep -E '^\[  PASSED  \]|^ok' "$log" | tail -1 || true)
    echo "ok   $name: ${summary:-$(tail -1 "$log")}"
  else
    echo "FAIL $name"
    tail -40 "$log"
    failures+=("$name")
  fi
}

# The openssl command line does not exist on Windows; these two compare with it and run in the
# Linux build only.
no_openssl="Pem.AgreesWithOpensslOnACertificate:TokenOnlyRsa.OpensslDecryptsWhatTheLibraryEncrypts"
abi() {
  local name=$1 edition=$2 filter=$3
  TESSERA_EDITION=$edition TESSERA_PRODUCT="$(winpath "$folders/$name")\\Tessera_Dozadu1.dll" \
    run "$name" "$name" abi_tests.exe --gtest_brief=1 "--gtest_filter=$filter"
}
# Four groups of about the same length, each in its own prefix and subshell: the
# scripted-reader, unit, lifecycle and tool tests; the loader; the C programs, the packages and
# the reference session; PC/SC.  A group's output is shown when all are done, its failures come
# back in a file.
group_a() {
  echo "== scripted-reader tests"
  abi abi-issuing issuing "-TokenOnly*:TokenBinding*:$no_openssl"
  abi abi-token token "-IssuingOnly*:TokenBindingReaderOnly*:TokenBindingNone*:$no_openssl"
  abi abi-token-reader-only token "TokenBindingReaderOnly*"
  abi abi-token-none token "TokenBindingNone*"

  echo "== internal routines, 32-bit"
  for edition in issuing token; do
    TESSERA_EDITION=$edition TESSERA_BUILD_DIR=$(winpath "$folders/unit") \
      run "unit-$edition" unit "unit_tests_$edition.exe" --gtest_brief=1
  done

  echo "== lifecycle on virtual cards"
  export TESSERA_BUILD_DIR
  TESSERA_BUILD_DIR=$(winpath "$folders/virtual")
  run lifecycle virtual lifecycle_tests.exe --gtest_brief=1 --gtest_filter='Lifecycle.*'
  mkdir -p "$work/persisted"
  TESSERA_E2E_CARD_DIR=$(winpath "$work/persisted") \
    run lifecycle-persist-issue virtual lifecycle_tests.exe --gtest_brief=1 \
    --gtest_filter=Persist.IssueCard
  TESSERA_E2E_CARD_DIR=$(winpath "$work/persisted") \
    run lifecycle-persist-use virtual lifecycle_tests.exe --gtest_brief=1 \
    --gtest_filter=Persist.UseCardInAnotherProcess
  unset TESSERA_BUILD_DIR

  if [ -d "$folders/tool" ]; then
    echo "== tessera-tool"
    mkdir -p "$work/tool-cards"
    tool_cards=$(winpath "$work/tool-cards")
    export TESSERA_CARD_DIR=$tool_cards
    run tool-card-new tool/tools/tessera-tool tessera-tool.exe card new "$tool_cards\COM1.card"
    run tool-card-new-token tool/tools/tessera-tool tessera-tool.exe card new \
      "$tool_cards\COM2.card" --kind token
    run tool-identify tool/tools/tessera-tool tessera-tool.exe identify -p 1
    run tool-identify-token tool/tools/tessera-tool tessera-tool.exe --edition token identify -p 2
    unset TESSERA_CARD_DIR
    for check in "tool-identify:COM1: a reader card (kind 100)" \
      "tool-identify-token:COM2: a USB token (kind 200)"; do
      if ! grep -qF "${check#*:}" "$work/${check%%:*}.log"; then
        echo "FAIL ${check%%:*}: no \"${check#*:}\" in its output"
        failures+=("${check%%:*}")
      fi
    done
  fi
}

group_b() {
  echo "== Windows loader and card files"
  for layout in full reader-only none; do
    # One process per test: each starts with no reader library loaded.
    for suite in TokenBinding IssuingLoad; do
      TESSERA_WINDOWS_LAYOUT=$layout run "binding-$layout-$suite" "binding-$layout" \
        windows_tests.exe --gtest_brief=1 "--gtest_filter=$suite.*"
    done
  done
  run card-files binding-full windows_tests.exe --gtest_brief=1 '--gtest_filter=CardFileOnWindows.*'

  echo "== reader libraries planted in the folder a program starts from"
  # Each program of a binding folder starts from wintest/planted, which holds a reader library
  # under both names that must never load.
  planted() {
    local name=$1 layout=$2 test=$3
    TESSERA_WINDOWS_LAYOUT=$layout run "planted-$name" planted \
      "$folders/binding-$layout/windows_tests.exe" --gtest_brief=1 "--gtest_filter=PlantedReader.$test"
  }
  for layout in full reader-only none; do
    planted "$layout-current" "$layout" NeitherTheCurrentFolderNorARelativePathEntryServes
    planted "$layout-relative" "$layout" ARelativePathEntryDoesNotServe
    planted "$layout-absolute" "$layout" AnAbsolutePathEntryServesAfterTheProgramFolder
  done
  # A reader library in the system folder, for this one case only.
  cp "$folders/reader-on-path/OrrinUsbToken.dll" "$system32/OrrinUsbToken.dll"
  planted system none TheSystemFolderServesBeforePath
  rm -f "$system32/OrrinUsbToken.dll"
}

group_c() {
  echo "== plain C against the import libraries"
  # Card files are the same on both systems: the Linux tessera-card makes them.
  mkdir -p "$work/c-cards"
  "$linux/card/tessera-card" new "$work/c-cards/COM1.card" --kind reader >/dev/null
  "$linux/card/tessera-card" new "$work/c-cards/COM2.card" --kind token >/dev/null
  for edition in issuing token; do
    for form in dll_a lib; do
      TESSERA_CARD_DIR=$(winpath "$work/c-cards") TESSERA_CARD_SEED=c-abi \
        run "c-$edition-$form" "c-$edition" "c_abi_${edition}_$form.exe"
    done
  done

  echo "== the packages, as a Windows developer unpacks and uses them"
  for edition in issuing token; do
    zip=$(ls "$win"/dist/Tessera_Dozadu1-*-win32-$edition.zip)
    mkdir -p "$work/packages"
    (cd "$work/packages" && cmake -E tar xf "$zip")
    package=$work/packages/$(basename "$zip" .zip)
    # Only the package's header and import library: the C program as an application builds it.
    i686-w64-mingw32-gcc -std=c11 -Wall -Wextra -Wpedantic -Werror \
      "-DTESSERA_TEST_$(echo "$edition" | tr a-z A-Z)=1" -I "$package/include" \
      tests/windows/c_abi_test.c "$package/lib/Tessera_Dozadu1.lib" -o "$package/bin/c_abi.exe"
    TESSERA_CARD_DIR=$(winpath "$work/c-cards") TESSERA_CARD_SEED=package \
      run "package-$edition" "$package/bin" c_abi.exe

    # The sample, built by the MinGW line its own comment gives, run from folder to folder
    # (warnings fatal here), then run in bin against the card of its edition.
    port=1 kind="a reader card (kind 100)" edition_option=()
    if [ "$edition" = token ]; then
      port=2 kind="a USB token (kind 200)" edition_option=(--edition token)
    fi
    build_line=$(sed -n '/^ \*  *i686-w64-mingw32-gcc /,/[^\\]$/p' "$package/sample/sample.c" |
      sed -e 's/^ \*  *//' -e 's/ *\\$//' | tr '\n' ' ')
    if [ -z "$build_line" ]; then
      echo "FAIL package-$edition-sample: no MinGW build line in sample.c"
      failures+=("package-$edition-sample")
    elif ! (cd "$package" && eval "$build_line -Wextra -Werror") >"$work/sample-$edition-build.log" 2>&1; then
      echo "FAIL package-$edition-sample: $build_line"
      cat "$work/sample-$edition-build.log"
      failures+=("package-$edition-sample")
    else
      TESSERA_CARD_DIR=$(winpath "$work/c-cards") \
        run "package-$edition-sample" "$package/bin" sample.exe "$port"
      for line in "card on COM$port: $kind" "open: done (result 0)" "reset: done (result 0)" \
        "close: done (result 0)"; do
        if ! grep -qxF "$line" "$work/package-$edition-sample.log"; then
          echo "FAIL package-$edition-sample: no line \"$line\""
          failures+=("package-$edition-sample")
        fi
      done
      if ! grep -qxE 'random bytes: [0-9A-F]{16}' "$work/package-$edition-sample.log"; then
        echo "FAIL package-$edition-sample: no 8 random bytes"
        failures+=("package-$edition-sample")
      fi
    fi

    # tessera-tool.exe of the package, with the edition beside it.
    TESSERA_CARD_DIR=$(winpath "$work/c-cards") run "package-$edition-tool" "$package/bin" \
      tessera-tool.exe "${edition_option[@]}" identify -p "$port"
    if ! grep -qF "COM$port: $kind" "$work/package-$edition-tool.log"; then
      echo "FAIL package-$edition-tool: no \"COM$port: $kind\" in its output"
      failures+=("package-$edition-tool")
    fi
    # The help texts: every command, as the Windows programs print it.
    for check in "tessera-tool.txt:\$ tessera-tool pin verify --help" \
      "tessera-tool.txt:Tessera_Dozadu1.dll by name" "tessera-card.txt:\$ tessera-card new --help"; do
      if ! grep -qF "${check#*:}" "$package/doc/${check%%:*}"; then
        echo "FAIL package-$edition-doc: no \"${check#*:}\" in doc/${check%%:*}"
        failures+=("package-$edition-doc")
      fi
    done
  done

  echo "== what the packages hold"
  version=$(sed -nE 's/^project\(Tessera_Dozadu1 VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  # Each zip, file by file: exactly these and nothing else.
  expected_files() {
    local edition=$1
    printf '%s\n' README-Windows.txt \
      bin/Tessera_Dozadu1.dll bin/Tessera_Client.dll bin/libgcrypt-20.dll bin/libgpg-error-0.dll \
      bin/libksba-8.dll bin/tessera.dll bin/tessera-card.exe bin/tessera-tool.exe \
      include/Tessera_Dozadu1.h include/Tessera_Results.h include/tessera/callconv.h \
      lib/Tessera_Dozadu1.lib lib/libTessera_Dozadu1.dll.a lib/Tessera_Dozadu1.def \
      doc/tessera-tool.txt doc/tessera-card.txt sample/sample.c
    if [ "$edition" = token ]; then
      echo bin/OrrinUsbToken.dll
    fi
  }
  for edition in issuing token; do
    name=Tessera_Dozadu1-$version-win32-$edition
    zip=$win/dist/$name.zip
    if [ ! -f "$zip" ]; then
      echo "FAIL package-$edition: no $zip (version $version)"
      failures+=("package-$edition-contents")
      continue
    fi
    listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sed "s#^$name/##" | sort)
    if [ "$listed" = "$(expected_files $edition | sort)" ]; then
      echo "ok   package-$edition-contents: $(echo "$listed" | wc -l) files"
    else
      echo "FAIL package-$edition-contents: the zip holds other files than expected"
      diff <(expected_files $edition | sort) <(echo "$listed") || true
      failures+=("package-$edition-contents")
    fi
  done

  echo "== version resources"
  # Every DLL and EXE this build makes, and those of the unpacked packages, against the version of
  # the top CMakeLists.txt.  The double is read with its override: Wine answers for winscard.dll
  # with its own otherwise.
  version_files=()
  while read -r file; do
    version_files+=("$(winpath "$file")")
  done < <(find "$win" \( -name '*.dll' -o -name '*.exe' \) -not -path "$win/wintest/*" \
    -not -path "$win/dist/*" -not -path "*/CMakeFiles/*" -not -path "$win/wine-*" | sort)
  while read -r file; do
    version_files+=("$(winpath "$file")")
  done < <(find "$work/packages" \( -name '*.dll' -o -name '*.exe' \) -not -name 'lib*-[0-9]*.dll' \
    -not -name c_abi.exe -not -name sample.exe | sort)
  WINEDLLOVERRIDES="mscoree,mshtml=;winscard=n" \
    run version-resources version version_check.exe "$version" "${version_files[@]}"
  echo "     (${#version_files[@]} files, version $version)"
  # The check itself fails on a file of another version.
  if (cd "$folders/version" && wine version_check.exe 9.9.9 "${version_files[0]}") >/dev/null 2>&1; then
    echo "FAIL version-resources: version 9.9.9 was not refused"
    failures+=(version-resources-refusal)
  fi

  echo "== the same session on Linux and under Wine"
  ref=$work/reference
  mkdir -p "$ref/issued"
  "$linux/card/tessera-card" new "$ref/issued/COM1.card" --kind reader --serial 0123456789ABCDEF \
    --issuer-code REFCODE1 >/dev/null
  "$linux/card/tessera-card" new "$ref/issued/COM2.card" --kind token --serial FEDCBA9876543210 \
    >/dev/null
  linux_session() {
    LD_LIBRARY_PATH="$linux/readers/virtual:$linux/client" "$linux/tests/reference_session" \
      "$linux/issuing/libTessera_Dozadu1.so" "$linux/token/libTessera_Dozadu1.so" "$@"
  }
  TESSERA_CARD_DIR=$ref/issued TESSERA_SYSTEM_DIR=$ref/issued linux_session issue
  cp -r "$ref/issued" "$ref/linux"
  cp -r "$ref/issued" "$ref/windows"
  TESSERA_CARD_DIR=$ref/linux TESSERA_SYSTEM_DIR=$ref/linux TESSERA_CARD_SEED=reference \
    TESSERA_TRACE=$ref/linux.trace linux_session use >"$ref/linux.out"
  cp "$ref/issued/casign.cer" "$system32/casign.cer"
  TESSERA_CARD_DIR=$(winpath "$ref/windows") TESSERA_CARD_SEED=reference \
    TESSERA_TRACE=$(winpath "$ref/windows.trace") \
    run reference-session virtual reference_session.exe 'issuing\Tessera_Dozadu1.dll' \
    'token\Tessera_Dozadu1.dll' use
  cp "$work/reference-session.log" "$ref/windows.out"
  rm -f "$system32/casign.cer"
  # Trace lines without the time, the duration and the system's words for a failure.
  exchanges() { cut -d' ' -f2- "$1" | sed -e 's/ ([0-9.]* ms)$//' -e 's/ failed: .*/ failed/'; }
  same() {
    local what=$1 a=$2 b=$3
    if cmp -s "$a" "$b"; then
      echo "ok   same $what ($(wc -l <"$a") lines)"
    else
      echo "FAIL $what differ between Linux and Windows:"
      diff "$a" "$b" | head -20 || true
      failures+=("same $what")
    fi
  }
  if [ "$(grep -c ' 0 [0-9A-F]\{256\}$' "$ref/linux.out")" -lt 10 ]; then
    echo "FAIL the reference session made fewer signatures than it should"
    failures+=("reference session")
  fi
  same "session results" "$ref/linux.out" "$ref/windows.out"
  exchanges "$ref/linux.trace" >"$ref/linux.exchanges"
  exchanges "$ref/windows.trace" >"$ref/windows.exchanges"
  same "card exchanges" "$ref/linux.exchanges" "$ref/windows.exchanges"
  for card in COM1 COM2; do
    same "$card.card afterwards" "$ref/linux/$card.card" "$ref/windows/$card.card"
  done
}

group_d() {
  echo "== PC/SC through the winscard.dll double"
  # Wine's own winscard.dll reaches no reader: the double beside the programs serves card files.
  double="mscoree,mshtml=;winscard=n"
  WINEDLLOVERRIDES=$double run pcsc-reader pcsc pcsc_tests.exe --gtest_brief=1
  pcsc_build=$(winpath "$folders/pcsc")
  # The lifecycle makes its cards with card\tessera-card.exe of its folder; T=1 and T=0 cards.
  # The thousand rounds of opens and identifies beside an open handle run once, over T=1.
  for run_of in "T1:Lifecycle.*:Handles.*" "T0:Lifecycle.*:Handles.AFailedOpen*:Handles.Threads*"; do
    protocol=${run_of%%:*}
    # Cards of their own: COM3 must start without a card.
    mkdir -p "$work/pcsc-cards-$protocol"
    cards=$(winpath "$work/pcsc-cards-$protocol")
    readers="$cards\\COM1.card;$cards\\COM2.card;$cards\\COM3.card;$cards\\COM4.card"
    WINEDLLOVERRIDES=$double TESSERA_WINSCARD_PROTOCOL=$protocol TESSERA_WINSCARD_CARDS=$readers \
      TESSERA_E2E_READER=pcsc TESSERA_E2E_CARD_DIR=$cards TESSERA_BUILD_DIR=$pcsc_build \
      run "pcsc-lifecycle-$protocol" pcsc lifecycle_tests.exe --gtest_brief=1 \
      "--gtest_filter=${run_of#*:}"
  done
  # Two processes, port 3 pinned by the reader's name to the one reader there is.
  mkdir -p "$work/pcsc-persisted"
  persisted=$(winpath "$work/pcsc-persisted")
  for step in IssueCard UseCardInAnotherProcess; do
    WINEDLLOVERRIDES=$double TESSERA_WINSCARD_CARDS="$persisted\\COM3.card" \
      TESSERA_E2E_READER="pcsc:Tessera Double Reader 0" TESSERA_E2E_CARD_DIR=$persisted \
      TESSERA_BUILD_DIR=$pcsc_build \
      run "pcsc-persist-$step" pcsc lifecycle_tests.exe --gtest_brief=1 "--gtest_filter=Persist.$step"
  done
  # tessera-card.exe readers lists the double's readers, and which hold a card.
  pcsc_cards=$work/pcsc-cards
  mkdir -p "$pcsc_cards"
  cards=$(winpath "$pcsc_cards")
  "$linux/card/tessera-card" new "$pcsc_cards/listed.card" --kind token >/dev/null
  WINEDLLOVERRIDES=$double TESSERA_WINSCARD_CARDS="$cards\\listed.card;$cards\\absent.card" \
    run pcsc-card-readers pcsc/card tessera-card.exe readers
  for reader in "COM1  Tessera Double Reader 0  card present, ATR " \
    "COM2  Tessera Double Reader 1  no card"; do
    if ! grep -qF "$reader" "$work/pcsc-card-readers.log"; then
      echo "FAIL pcsc-card-readers: no \"$reader\" in its output"
      failures+=(pcsc-card-readers)
    fi
  done
}

groups=(a b c d)
for index in "${!groups[@]}"; do
  group=${groups[$index]}
  (
    export WINEPREFIX=${prefixes[$index]}
    system32=$WINEPREFIX/drive_c/windows/system32
    "group_$group"
    printf '%s\n' "${failures[@]}" >"$work/failures-$group"
  ) >"$work/group-$group.out" 2>&1 &
  group_pids+=($!)
done
wait "${group_pids[@]}" || true
group_pids=()
for group in "${groups[@]}"; do
  cat "$work/group-$group.out"
  if [ ! -f "$work/failures-$group" ]; then
    failures+=("group $group ended early")
  else
    while read -r failure; do
      [ -z "$failure" ] || failures+=("$failure")
    done <"$work/failures-$group"
  fi
done

echo "Windows tests: $(($(date +%s) - started)) s"
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED: ${failures[*]}"
  exit 1
fi
echo "all Windows tests passed"
