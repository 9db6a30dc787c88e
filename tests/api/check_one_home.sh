#!/usr/bin/env bash
# Fails when a concept the core holds once gets a second home elsewhere in
# the library or the tools: the retry of a call a signal interrupted (an
# `errno == EINTR` loop), the query of the page size, and a status type of
# the platform beside the core's.
#
#   check_one_home.sh SOURCE_DIR
#
# The core (platform/core) and the test seam (platform/testing) are the
# homes; comments and string literals are not looked at.
set -euo pipefail
src=$1
dirs=(platform/src platform/win32 platform/include common writer host recording facade capi tools)
rules=(
  'errno[[:space:]]*[!=]=[[:space:]]*EINTR|EINTR[[:space:]]*[!=]=[[:space:]]*errno@an EINTR retry (core::RetryInterrupted)'
  '_SC_PAGESIZE|getpagesize[[:space:]]*\(@the page size (core::Mapping::PageSize)'
  '(struct|class)[[:space:]]+([^;(]*[[:space:]])?Status[[:space:]]*(final[[:space:]]*)?(\{|:[^:]|$)@a status type (core::Status)'
)
status=0
while IFS= read -r -d '' file; do
  text=$(sed -e 's#//.*$##' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$file")
  for rule in "${rules[@]}"; do
    pattern=${rule%%@*}
    home=${rule#*@}
    rc=0
    hits=$(grep -nE "$pattern" <<<"$text") || rc=$?
    if [ $rc -gt 1 ]; then
      echo "bad pattern: $pattern" >&2
      exit 2
    fi
    if [ -n "$hits" ]; then
      while IFS= read -r line; do
        echo "${file#"$src"/}:$line: a second home for $home" >&2
      done <<<"$hits"
      status=1
    fi
  done
done < <(find "${dirs[@]/#/$src/}" -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null)
if [ $status -ne 0 ]; then
  echo "FAILED: a concept of the core has a second home" >&2
else
  echo "one home each for the EINTR retry, the page size and the status"
fi
exit $status
