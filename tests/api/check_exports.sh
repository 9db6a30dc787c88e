#!/usr/bin/env bash
# Lists the shared library's dynamic symbols and fails on any that is not
# part of the public API: test seams, platform services, internal helpers,
# standard library instantiations.
#
#   check_exports.sh LIBRARY C_HEADER...
#
# A C symbol passes only when one of the C headers (mmf.h, mmf_recording.h)
# declares it.
set -euo pipefail
lib=$1
shift
headers=("$@")
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
[ -n "$symbols" ] || { echo "FAILED: $lib exports nothing" >&2; exit 1; }

# The classes and functions users name, and the C interface.
public='MemMappedFileIO::(MemMapFileIO|Cause|WriterFailure|MMFWriter|recording::|host::(String|Exception|ArgumentException|ArgumentNullException|OutOfMemoryException|IOException|Object|IDisposable|Marshal|GC|DecodeUtf8))\b'
allowed="^((typeinfo( name)? for |vtable for |non-virtual thunk to )?${public}|mmf_[a-z0-9_]+$)"
# Names no shipped library may carry, whatever the list above says. (A
# test hook is named ...Hook or ...Hooks; a recording's hook state, the
# command run on each closed segment, is public.)
forbidden='testing|internal|detail|platform|::sys::|g_armed|Hooks?\b|Seam|Peer|Syscall|FailureRecord'

echo "$symbols"
echo "$(echo "$symbols" | wc -l) symbols exported"
status=0
if bad=$(echo "$symbols" | grep -Ev "$allowed"); then
  echo "FAILED: exported but not public API:" >&2
  echo "$bad" >&2
  status=1
fi
if bad=$(echo "$symbols" | grep -E "$forbidden"); then
  echo "FAILED: exports test seams or internals:" >&2
  echo "$bad" >&2
  status=1
fi
for name in $(echo "$symbols" | grep -E '^mmf_[a-z0-9_]+$'); do
  if ! grep -Eqs "MMF_API .*\b$name\(" "${headers[@]}"; then
    echo "FAILED: $name is exported but declared in none of ${headers[*]##*/}" >&2
    status=1
  fi
done
exit $status
