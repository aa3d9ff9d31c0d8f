# Sourced by the README tests: block <name> prints the fenced block between
# "<!-- <name>: begin -->" and "<!-- <name>: end -->" of the file $readme.
block() {
  awk -v name="$1" '
    $0 == "<!-- " name ": begin -->" { inside = 1; next }
    $0 == "<!-- " name ": end -->" { inside = 0 }
    inside && /^```/ { fence = !fence; next }
    inside && fence { print }
  ' "$readme"
}
