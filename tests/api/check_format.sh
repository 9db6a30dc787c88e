#!/usr/bin/env bash
# Fails when a C or C++ file of the project is not formatted as the checked-in
# .clang-format says, naming each such file and the first lines clang-format
# would change.
#
#   check_format.sh SOURCE_DIR [CLANG_FORMAT]
set -euo pipefail
src=$1
tool=${2:-clang-format}
cd "$src"
# The files under version control where there is a checkout, else every
# C/C++ file outside build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.h')
else
  mapfile -d '' files < <(find . -path './build*' -prune -o \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print0)
fi
status=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$tool" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    diff <("$tool" "$f") "$f" | head -8 || true
    status=1
  fi
done
echo "${#files[@]} files checked"
exit $status
