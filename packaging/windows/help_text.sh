#!/usr/bin/env bash
# The help of the package's programs as plain text, for the package's doc folder: each program's
# --help and that of every command and sub-command, as the Windows programs print them (run
# under Wine, in a prefix of their own), with the program named by its file name only.
#
#   help_text.sh <folder of the programs and their DLLs> <output folder> <Wine prefix> <program>...
#
# Writes <output folder>/<program>.txt for each program (tessera-tool for tessera-tool.exe).
set -euo pipefail
bin=$1
out=$2
export WINEPREFIX=$3
shift 3
export WINEARCH=win32 WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
if ! command -v wine >/dev/null; then
  echo "help_text.sh: wine is needed to write the programs' help (Debian: wine, wine32)" >&2
  exit 1
fi
if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
  wineboot -i >/dev/null 2>&1
fi
wineserver -p 60 || true  # one server for all the runs below (none when one runs already)
mkdir -p "$out"

# help <program> [command...]: the help text, LF line ends, "Usage: <program> ...".
help() {
  local program=$1
  shift
  (cd "$bin" && wine "$program.exe" "$@" --help) 2>/dev/null | tr -d '\r' |
    sed -E "s#^Usage: [^ ]*$program(\\.exe)?#Usage: $program#"
}

# The names listed under "Subcommands:".
commands() {
  sed -n '/^Subcommands:/,/^$/p' | sed -nE 's/^  ([a-z][a-z0-9-]*) .*/\1/p'
}

for program in "$@"; do
  file=$out/$program.txt
  text=$(help "$program")
  if [ -z "$text" ]; then
    echo "help_text.sh: $program.exe printed no help" >&2
    exit 1
  fi
  {
    echo "$program: every command's help, as \"$program <command> --help\" prints it."
    echo
    echo "$ $program --help"
    echo "$text"
    for command in $(echo "$text" | commands); do
      sub=$(help "$program" "$command")
      echo
      echo "$ $program $command --help"
      echo "$sub"
      for inner in $(echo "$sub" | commands); do
        echo
        echo "$ $program $command $inner --help"
        help "$program" "$command" "$inner"
      done
    done
  } >"$file"
done
wineserver -k 2>/dev/null || true
