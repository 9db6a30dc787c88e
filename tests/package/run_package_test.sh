#!/usr/bin/env bash
# Installs the built project and builds a consumer project outside the tree
# against it.
#
#   run_package_test.sh install|deb BUILD_DIR CONSUMER_DIR WORK_DIR
#
# install: `cmake --install` into a prefix, then the consumer with
#          find_package, and with pkg-config (shared and static).
# deb:     `cpack -G DEB`, a check of the package's contents, then the
#          consumer with find_package against the unpacked package, and the
#          packaged mmfwrite run.
# CMAKE, CPACK, CC and CXX in the environment name the tools to use.
set -euo pipefail
mode=$1 build=$2 consumer=$3 work=$4
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
cc=${CC:-cc}
cxx=${CXX:-c++}

rm -rf "$work"
mkdir -p "$work/out"

fail() { echo "FAILED: $*" >&2; exit 1; }

consume_with_cmake() {  # PREFIX
  "$cmake" -S "$consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer-configure.log" \
    || { cat "$work/consumer-configure.log"; fail "configuring the consumer"; }
  "$cmake" --build "$work/consumer-build" >"$work/consumer-build.log" \
    || { cat "$work/consumer-build.log"; fail "building the consumer"; }
  for exe in consumer_cxx consumer_cxx_static consumer_c; do
    rm -rf "$work/out"/*
    "$work/consumer-build/$exe" "$work/out" || fail "$exe"
  done
  # The static one carries the library; the shared ones load it.
  if ldd "$work/consumer-build/consumer_cxx_static" | grep -q libMemMappedFileIO; then
    fail "consumer_cxx_static loads the shared library"
  fi
  ldd "$work/consumer-build/consumer_c" | grep -q "libMemMappedFileIO.so.0 => $1" \
    || fail "consumer_c does not load the installed libMemMappedFileIO.so.0"
}

case "$mode" in
install)
  prefix="$work/prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
  leaked=$(find "$prefix/include" -name Testing.h -o -name platform)
  [ -z "$leaked" ] || fail "installed internal headers: $leaked"
  consume_with_cmake "$prefix"
  echo "find_package: ok"

  pc=$(find "$prefix" -name MemMappedFileIO.pc)
  [ -n "$pc" ] || fail "no MemMappedFileIO.pc installed"
  export PKG_CONFIG_PATH=$(dirname "$pc")
  [ "$(pkg-config --modversion MemMappedFileIO)" = "$(cd "$build" && \
      sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' CMakeCache.txt)" ] \
    || fail "pkg-config version differs from the project version"
  libdir=$(pkg-config --variable=libdir MemMappedFileIO)
  [ -e "$libdir/libMemMappedFileIO.so" ] || fail "libdir $libdir has no library"
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -o "$work/pc_cxx" "$consumer/main.cc" \
    $(pkg-config --cflags --libs MemMappedFileIO)
  # shellcheck disable=SC2046
  "$cc" -o "$work/pc_c" "$consumer/main.c" $(pkg-config --cflags --libs MemMappedFileIO)
  # Static: the archive plus the private libraries pkg-config lists.
  # shellcheck disable=SC2046
  "$cc" -o "$work/pc_c_static" "$consumer/main.c" \
    $(pkg-config --cflags MemMappedFileIO) "$libdir/libMemMappedFileIO.a" \
    $(pkg-config --static --libs MemMappedFileIO | sed 's/-lMemMappedFileIO//; s/-L[^ ]*//')
  for exe in pc_cxx pc_c; do
    rm -rf "$work/out"/*
    LD_LIBRARY_PATH="$libdir" "$work/$exe" "$work/out" || fail "$exe"
  done
  rm -rf "$work/out"/*
  "$work/pc_c_static" "$work/out" || fail "pc_c_static"
  echo "pkg-config: ok"
  ;;
deb)
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" \
     >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/deb/*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
  for f in /usr/bin/mmfwrite \
           /usr/include/MemMappedFileIO/mmf.h \
           /usr/include/MemMappedFileIO/MemMapFileIO.h \
           /usr/include/MemMappedFileIO/MMFWriter.h \
           /usr/include/MemMappedFileIO/host/Host.h \
           /usr/include/MemMappedFileIO/Export.h \
           /usr/lib/libMemMappedFileIO.so.0.1.0 \
           /usr/lib/libMemMappedFileIO.so.0 \
           /usr/lib/libMemMappedFileIO.so \
           /usr/lib/libMemMappedFileIO.a \
           /usr/lib/cmake/MemMappedFileIO/MemMappedFileIOConfig.cmake \
           /usr/lib/cmake/MemMappedFileIO/MemMappedFileIOConfigVersion.cmake \
           /usr/lib/cmake/MemMappedFileIO/MemMappedFileIOTargets.cmake \
           /usr/lib/pkgconfig/MemMappedFileIO.pc; do
    grep -qx "$f" "$work/contents" || { cat "$work/contents"; fail "package lacks $f"; }
  done
  if grep -q "Testing.h" "$work/contents"; then fail "package holds a test seam header"; fi
  if grep -q "/platform/" "$work/contents"; then fail "package holds the platform headers"; fi
  [ "$(dpkg-deb -f "$deb" Package)" = memmappedfileio ] || fail "package name"
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no library dependencies recorded"
  objdump -p "$build/libMemMappedFileIO.so" | grep -q "SONAME *libMemMappedFileIO.so.0" \
    || fail "soname"

  root="$work/root"
  dpkg-deb -x "$deb" "$root"
  grep -qx "prefix=/usr" "$root/usr/lib/pkgconfig/MemMappedFileIO.pc" \
    || fail "the packaged pkg-config file does not name /usr"
  consume_with_cmake "$root/usr"
  rm -rf "$work/out"/*
  "$root/usr/bin/mmfwrite" --version 2>&1 | grep -q "^mmfwrite " || fail "mmfwrite --version"
  "$root/usr/bin/mmfwrite" --quiet --generate 3M --max-size 1M "$work/out/run" dat \
    || fail "packaged mmfwrite"
  [ "$(cat "$work/out"/run*.dat | wc -c)" = 3145728 ] || fail "packaged mmfwrite output"
  echo "deb: ok ($(basename "$deb"))"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
