#!/usr/bin/env bash
# Runs a command with a pseudo-terminal as its standard input, so that a
# program under Wine gets a real console: Wine gives none to a program whose
# input is a pipe or a file, and without a display it cannot open a console
# window either. The command's output still goes where ours goes.
#
# on_console.sh COMMAND [ARGUMENTS...]; the status is the command's.
set -euo pipefail
command=$(printf '%q ' "$@")
exec 3>&1 4>&2
exec script --quiet --return --command "$command >&3 2>&4" /dev/null </dev/null
