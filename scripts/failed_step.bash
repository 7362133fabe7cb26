# Sourced by every script that runs with `set -e`: when a command ends the script, one line on
# standard error names the script, the line, the status and the command, then the functions it
# was called from. Without it a failing command leaves only an exit status, and a status such as
# 141 (a pipe's reader went away) says nothing about where.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"     # a script in scripts/
#   source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"   # in tests/e2e/
#
# Functions and subshells inherit the trap (errtrace). A command whose failure is handled (in an
# `if` or `while` condition, before `||` or `&&`, in a command substitution, which runs without
# -e) does not end the script and is not reported.

set -o errtrace

failed_step() {  # STATUS LINE COMMAND
  local status=$1 line=$2 command=$3 why="" i
  [[ $- == *e* ]] || return 0
  # A here-document is part of the command's text: its first line is enough.
  if [[ $command == *$'\n'* ]]; then command="${command%%$'\n'*} ..."; fi
  if ((status > 128)) && why=$(kill -l $((status - 128)) 2>/dev/null); then
    why=" (SIG$why)"
  fi
  echo "${0##*/}: failed at ${BASH_SOURCE[1]}:$line with status $status$why: $command" >&2
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    echo "  in ${FUNCNAME[i]}, called at ${BASH_SOURCE[i + 1]}:${BASH_LINENO[i]}" >&2
  done
  ((BASHPID == $$)) || echo "  (in a subshell)" >&2
}
trap 'failed_step $? $LINENO "$BASH_COMMAND"' ERR
