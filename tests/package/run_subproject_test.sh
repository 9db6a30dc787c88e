#!/usr/bin/env bash
# Builds the library as a subproject of a small parent project and checks
# that it leaves the parent's choices alone.
#
#   run_subproject_test.sh SOURCE_DIR PARENT_DIR WORK_DIR
#
# The parent sets no build type, asks for static libraries only
# (BUILD_SHARED_LIBS OFF) and turns the library's install rules off
# (MMF_INSTALL OFF). Checked: the build type stays unset, no shared library
# is built, the parent's program works, and installing the parent installs
# its program and nothing of the library.
# CMAKE, CC and CXX in the environment name the tools to use.
set -euo pipefail
source=$1 parent=$2 work=$3
cmake=${CMAKE:-cmake}
cc=${CC:-cc}
cxx=${CXX:-c++}

rm -rf "$work"
mkdir -p "$work/out"
fail() { echo "FAILED: $*" >&2; exit 1; }

"$cmake" -S "$parent" -B "$work/build" -DMMF_SOURCE_DIR="$source" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "configuring the parent"; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/build/CMakeCache.txt")
[ -z "$build_type" ] || fail "the subproject set the parent's build type to '$build_type'"

"$cmake" --build "$work/build" -j4 >"$work/build.log" \
  || { cat "$work/build.log"; fail "building the parent"; }
[ -e "$work/build/mmf/libMemMappedFileIO.a" ] || fail "no static library built"
if find "$work/build" -name 'libMemMappedFileIO.so*' | grep -q .; then
  fail "a shared library was built although the parent asked for static ones"
fi
"$work/build/parent_app" "$work/out" || fail "parent_app"

"$cmake" --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "./bin/parent_app" ] \
  || fail "installing the parent installed more than its program: $installed"
echo "subproject: ok"
