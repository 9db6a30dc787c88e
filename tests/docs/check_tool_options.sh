#!/usr/bin/env bash
# The tools' reference names every long option the tools' --help lists, as
# `--option` followed by its value or the end of the code span.
#
#   check_tool_options.sh REFERENCE TOOL...
set -euo pipefail
reference=$1
shift
failed=0
for tool in "$@"; do
  name=$(basename "$tool")
  options=$("$tool" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
  [ -n "$options" ] || { echo "$name --help lists no option"; failed=1; }
  for option in $options; do
    grep -qE -- "\`$option[\` ]" "$reference" \
      || { echo "$name --help lists $option but $reference does not"; failed=1; }
  done
done
exit $failed
