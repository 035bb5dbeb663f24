# Helpers of the packaging tests.

# Ends the test as skipped (ctest SKIP_RETURN_CODE) with the reason.
pk_skip() {
  echo "SKIPPED: $*"
  exit 77
}

failures=0
pk_fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pk_done() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# The entries of one block ("Subcommands:", "Options:", ...) of a CLI11 help
# text on stdin: the first word of each entry, one a line.
pk_help_block() {
  awk -v block="$1" '
    $0 == block { inside = 1; next }
    /^[^ ]/ || /^$/ { inside = 0 }
    inside && /^  [^ ]/ { print $1 }'
}

# The option names of a CLI11 help text on stdin ("-h,--help" gives two).
pk_help_options() {
  pk_help_block "Options:" | tr ',' '\n'
}

# Completes a command line as bash would on Tab: sets COMP_* and calls the
# completion function of the word's program; prints the candidates, one a
# line. The line ends at the cursor; a trailing space starts a new word.
pk_complete() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  _solvane solvane "$cur" "$prev" 2>/dev/null
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort -u
  return 0
}
