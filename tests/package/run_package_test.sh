#!/usr/bin/env bash
# Installs the built project and builds a consumer project outside the tree
# against it.
#
#   run_package_test.sh install|deb|debian BUILD_DIR CONSUMER_DIR WORK_DIR README
#
# install: `cmake --install` into a prefix; the consumer with find_package,
#          and with pkg-config (shared and static) from the prefix and from
#          a copy of it moved elsewhere; the README's install example (its
#          shell commands and its ctypes program) as written; the installed
#          commands run without a library search path, and each has a manual
#          page that documents every option its --help lists; the README's
#          Python example with the installed Python package.
# deb:     `cpack -G DEB`; each package's name and files (the runtime
#          library named after its soname, the development files, the tools)
#          and, together, exactly what `cmake --install` installs; stripped
#          binaries whose debug information is in the -dbgsym packages;
#          lintian --pedantic (when installed) reports no error, warning or
#          pedantic tag; Multi-Arch: same on the library packages, no
#          Homepage, the runtime's symbols file matching the library, the
#          systemd units in the tools, the binaries hardened (bindnow,
#          fortified calls); the consumer with find_package against the
#          unpacked packages, the packaged mmfwrite run, and the README's
#          Python example with the packaged Python package.
# debian:  the source package (debian/): a copy of the tree and its orig
#          tarball, dpkg-buildpackage -us -uc; every binary package and its
#          -dbgsym at the changelog's version (upstream-revision), a symbols
#          file dpkg-gensymbols holds the library to, lintian --pedantic on
#          the source and binary packages, no project address anywhere; the
#          packages installed into a root of their own, the consumer (C++,
#          shared and static, and C) with find_package and with pkg-config
#          (canonical paths) against it, the README's Python example with
#          the packaged module, the packaged mmfwrite run.
# CMAKE, CPACK, CC and CXX in the environment name the tools to use.
set -euo pipefail
# (grep -q in a pipeline would end early and fail the pipeline with the
# writer's SIGPIPE; the greps below read all their input.)
mode=$1 build=$2 consumer=$3 work=$4 readme=$5
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
cc=${CC:-cc}
cxx=${CXX:-c++}

rm -rf "$work"
mkdir -p "$work/out"

fail() { echo "FAILED: $*" >&2; exit 1; }

# The library directory below the prefix (lib/<multiarch triplet> or lib).
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$libdir_rel" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
soname=$(objdump -p "$build/libMemMappedFileIO.so" | awk '$1 == "SONAME" {print $2}')
# The Python package, where the build made it: its directory below the
# prefix and the interpreter it was built for.
pydir=$(sed -n 's/^MMF_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -d "$build/python/memmappedfileio" ] || pydir=""
[ "$soname" = "libMemMappedFileIO.so.${version%%.*}" ] || fail "soname $soname"

consume_with_cmake() {  # PREFIX
  rm -rf "$work/consumer-build"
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
  if ldd "$work/consumer-build/consumer_cxx_static" | grep -- libMemMappedFileIO >/dev/null; then
    fail "consumer_cxx_static loads the shared library"
  fi
  ldd "$work/consumer-build/consumer_c" | grep -- "$soname => $1/$libdir_rel/" >/dev/null \
    || fail "consumer_c does not load the installed $soname"
}

consume_with_pkg_config() {  # PREFIX
  local pcdir=$1/$libdir_rel/pkgconfig
  [ -f "$pcdir/MemMappedFileIO.pc" ] || fail "no $pcdir/MemMappedFileIO.pc"
  export PKG_CONFIG_PATH=$pcdir
  [ "$(pkg-config --modversion MemMappedFileIO)" = "$version" ] \
    || fail "pkg-config version differs from the project version"
  local libdir
  libdir=$(pkg-config --variable=libdir MemMappedFileIO)
  [ "$(realpath "$libdir")" = "$(realpath "$1/$libdir_rel")" ] \
    || fail "pkg-config libdir $libdir is not $1/$libdir_rel"
  rm -f "$work"/pc_*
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
  unset PKG_CONFIG_PATH
}

# The first fenced block of LANGUAGE that contains TEXT, in the README or
# else in the documents of docs/ beside it.
readme_block() {  # LANGUAGE TEXT
  awk -v lang="$1" -v text="$2" '
    $0 == "```" lang { inside = 1; block = ""; next }
    inside && $0 == "```" { inside = 0; if (index(block, text)) { printf "%s", block; exit } next }
    inside { block = block $0 "\n" }' "$readme" "$(dirname "$readme")"/docs/*.md
}

# The README's Python example, as written, with the package in PACKAGES.
python_example() {  # PACKAGES
  [ -n "$pydir" ] || return 0
  [ -d "$1/memmappedfileio" ] || fail "no Python package in $1"
  "$python" -c "import numpy" 2>/dev/null || { echo "no numpy in $python: Python example not run"; return 0; }
  rm -rf "$work/python-example" && mkdir -p "$work/python-example"
  readme_block python "import memmappedfileio" >"$work/python-example/example.py"
  [ -s "$work/python-example/example.py" ] || fail "README has no python block importing memmappedfileio"
  # The package and its installed metadata (importlib.metadata, as pip reads it).
  (cd "$work/python-example" && env PYTHONPATH="$1" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
     'import importlib.metadata, memmappedfileio, sys; assert memmappedfileio.__file__.startswith(sys.argv[1]), memmappedfileio.__file__; assert importlib.metadata.version("memmappedfileio") == memmappedfileio.__version__' "$1" \
     && env PYTHONPATH="$1" PYTHONDONTWRITEBYTECODE=1 "$python" example.py) >"$work/python-example.log" 2>&1 \
    || { cat "$work/python-example.log"; fail "README Python example with the package in $1"; }
  echo "README Python example: ok ($1)"
}

# Every installed command runs without a library search path and has a
# manual page that is well formed and names each long option of its --help.
check_commands() {  # BINDIR MANDIR
  local n=0 cmd name page opt
  for cmd in "$1"/*; do
    name=$(basename "$cmd")
    n=$((n + 1))
    if ldd "$cmd" | grep -- "not found" >/dev/null; then ldd "$cmd"; fail "$name misses a library"; fi
    "$cmd" --help >"$work/$name.help" 2>&1 || fail "$name --help"
    page="$2/man1/$name.1.gz"
    [ -f "$page" ] || fail "no manual page $page"
    gzip -t "$page" || fail "$page is not gzip"
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
      2>"$work/$name.man.log" >/dev/null || fail "man $page"
    [ ! -s "$work/$name.man.log" ] || { cat "$work/$name.man.log"; fail "groff warns on $page"; }
    zcat "$page" | sed 's/\\-/-/g' >"$work/$name.man"
    for opt in $(grep -o -- '--[a-z][a-z0-9-]*' "$work/$name.help" | sort -u); do
      grep -qwF -- "$opt" "$work/$name.man" \
        || fail "$name --help lists $opt but its manual page (packaging/man/$name.1) does not"
    done
  done
  [ "$n" -gt 0 ] || fail "no command installed in $1"
}

case "$mode" in
install)
  prefix="$work/prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
  leaked=$(find "$prefix/include" -name Testing.h -o -name platform)
  [ -z "$leaked" ] || fail "installed internal headers: $leaked"
  consume_with_cmake "$prefix"
  echo "find_package: ok"
  consume_with_pkg_config "$prefix"
  # The tree works from wherever it is moved to (the pkg-config file and
  # the CMake package find their prefix from their own place).
  mv "$prefix" "$work/moved"
  consume_with_pkg_config "$work/moved"
  consume_with_cmake "$work/moved"
  mv "$work/moved" "$prefix"
  echo "pkg-config: ok (relocatable)"

  check_commands "$prefix/bin" "$prefix/share/man"
  for doc in "$prefix"/share/doc/*/; do
    grep -q "^License: Apache-2.0" "$doc/copyright" || fail "no copyright in $doc"
  done
  echo "commands, manual pages, copyright: ok"

  # The README's install example, as written, with its HOME and build
  # directory here and this system's library directory.
  demo="$work/readme"
  mkdir -p "$demo/home"
  ln -s "$build" "$demo/build"
  cp "$consumer/main.cc" "$demo/app.cc"
  cp "$consumer/main.c" "$demo/prog.c"
  readme_block sh "pkg-config --cflags --libs MemMappedFileIO" \
    | sed "s|lib/x86_64-linux-gnu|$libdir_rel|g" >"$demo/example.sh"
  readme_block python "ctypes.CDLL" >"$demo/record.py"
  [ -s "$demo/example.sh" ] || fail "README has no sh block with the pkg-config example"
  [ -s "$demo/record.py" ] || fail "README has no python block with the ctypes example"
  grep -q "cmake --install build --prefix" "$demo/example.sh" \
    || fail "README's pkg-config example does not start from cmake --install build --prefix"
  mkdir -p "$demo/out"
  cat >>"$demo/example.sh" <<'EOF'
./app out && ./prog out && python3 record.py
EOF
  (cd "$demo" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$demo/home" CC="$cc" CXX="$cxx" \
     bash -euo pipefail example.sh) >"$demo/log" 2>&1 || { cat "$demo/log"; fail "README example"; }
  [ "$(stat -c %s "$demo/run.dat")" = $((1 << 20)) ] || fail "README ctypes example output"
  echo "README install example: ok"
  python_example "$prefix/$pydir"
  ;;
deb)
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" \
     >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
  # cpack's and its tools' warnings fail the test; make's own (a clock skew
  # while other tests touch the tree) are not the packaging's.
  if grep -i "warning" "$work/cpack.log" | grep -v -E "^g?make(\[[0-9]+\])?: warning" >/dev/null; then
    cat "$work/cpack.log"
    fail "cpack warns"
  fi
  runtime=$(echo "${soname%.so.*}" | tr "A-Z" "a-z")${soname##*.so.}
  dev=libmemmappedfileio-dev
  tools=memmappedfileio-tools
  pypkg=""
  [ -z "$pydir" ] || pypkg=python3-memmappedfileio
  lib=/usr/$libdir_rel
  deb_of() { echo "$work/deb/${1}_${version}_$(dpkg --print-architecture).${2:-deb}"; }
  for p in $runtime $dev $tools $pypkg; do
    [ -f "$(deb_of $p)" ] || { ls "$work/deb"; fail "no package $p"; }
    [ "$(dpkg-deb -f "$(deb_of $p)" Package)" = "$p" ] || fail "package name of $p"
    dpkg-deb -c "$(deb_of $p)" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$work/$p.files"
    grep -qx "/usr/share/doc/$p/copyright" "$work/$p.files" || fail "$p has no copyright file"
    grep -qx "/usr/share/doc/$p/changelog.gz" "$work/$p.files" || fail "$p has no changelog"
  done
  contains() {  # PACKAGE FILE...
    local p=$1 f
    shift
    for f in "$@"; do
      grep -qx "$f" "$work/$p.files" || { cat "$work/$p.files"; fail "$p lacks $f"; }
    done
  }
  contains "$runtime" "$lib/$soname" "$lib/libMemMappedFileIO.so.$version"
  contains "$dev" "$lib/libMemMappedFileIO.so" "$lib/libMemMappedFileIO.a" \
    /usr/include/MemMappedFileIO/mmf.h \
    /usr/include/MemMappedFileIO/MemMapFileIO.h \
    /usr/include/MemMappedFileIO/MMFWriter.h \
    /usr/include/MemMappedFileIO/host/Host.h \
    /usr/include/MemMappedFileIO/Export.h \
    "$lib/cmake/MemMappedFileIO/MemMappedFileIOConfig.cmake" \
    "$lib/cmake/MemMappedFileIO/MemMappedFileIOConfigVersion.cmake" \
    "$lib/cmake/MemMappedFileIO/MemMappedFileIOTargets.cmake" \
    "$lib/pkgconfig/MemMappedFileIO.pc"
  contains "$tools" /usr/bin/mmfwrite /usr/share/man/man1/mmfwrite.1.gz \
    "/usr/lib/systemd/system/mmfwrite@.service" "/usr/lib/systemd/system/mmfwrite@.socket"
  if [ -n "$pypkg" ]; then
    contains "$pypkg" "/usr/$pydir/memmappedfileio/__init__.py" \
      "/usr/$pydir/memmappedfileio/__init__.pyi" "/usr/$pydir/memmappedfileio/py.typed"
    grep -q "^/usr/$pydir/memmappedfileio/_native\.cpython-.*\.so$" "$work/$pypkg.files" \
      || fail "$pypkg lacks the extension module"
  fi
  for cmd in $(grep '^/usr/bin/' "$work/$tools.files"); do
    contains "$tools" "/usr/share/man/man1/$(basename "$cmd").1.gz"
  done
  if grep -q "Testing.h" "$work"/*.files; then fail "a package holds a test seam header"; fi
  if grep -q "/platform/" "$work"/*.files; then fail "a package holds the platform headers"; fi
  # Only the runtime package holds the shared library; the tools and the
  # Python module carry the library statically.
  if grep -hE "\.so(\.|$)" "$work/$dev.files" "$work/$tools.files" \
    | grep -vx -- "$lib/libMemMappedFileIO.so" >/dev/null; then
    fail "a shared library outside $runtime"
  fi

  # Together the packages hold exactly what cmake --install installs.
  "$cmake" --install "$build" --prefix "$work/all" >/dev/null
  (cd "$work/all" && find . ! -type d | sed 's|^\.|/usr|') | sort >"$work/installed"
  sort "$work"/*.files >"$work/packaged"
  diff -u "$work/installed" "$work/packaged" >"$work/diff" \
    || { cat "$work/diff"; fail "the packages and cmake --install differ"; }

  # Each package has a synopsis of its own.
  for p in $runtime $dev $tools $pypkg; do dpkg-deb -f "$(deb_of $p)" Description | head -n 1; done \
    >"$work/synopses"
  [ "$(sort -u "$work/synopses" | wc -l)" = "$(wc -l <"$work/synopses")" ] \
    || { cat "$work/synopses"; fail "synopses"; }

  # dpkg installs them (into a root of their own) and finds every file as
  # its md5sums list it.
  admin="$work/dpkg-root/var/lib/dpkg"
  mkdir -p "$admin/updates" "$admin/info"
  touch "$admin/status"
  dpkg --root="$work/dpkg-root" --force-depends --force-not-root --force-script-chrootless \
    --log=/dev/null -i "$work"/deb/*.deb "$work"/deb/*.ddeb >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  dpkg --root="$work/dpkg-root" --verify || fail "dpkg --verify"

  # Relations: the development files need exactly this runtime; the runtime
  # declares its soname for dependent packages and uses libc's trigger.
  dpkg-deb -f "$(deb_of $dev)" Depends | tr ',' '\n' | sed 's/^ *//' \
    | grep -x -- "$runtime (= $version)" >/dev/null \
    || fail "$dev does not depend on $runtime (= $version)"
  dpkg-deb -f "$(deb_of $runtime)" Depends | grep -- libc6 >/dev/null || fail "$runtime records no libc6"
  dpkg-deb -f "$(deb_of $tools)" Depends | grep -- libc6 >/dev/null || fail "$tools records no libc6"
  # The tools' compressed segments come from libzstd and zlib; the library
  # itself decodes nothing and needs neither.
  for dep in libzstd1 zlib1g; do
    dpkg-deb -f "$(deb_of $tools)" Depends | grep -- "$dep" >/dev/null || fail "$tools records no $dep"
    if dpkg-deb -f "$(deb_of $runtime)" Depends | grep -- "$dep" >/dev/null; then
      fail "$runtime depends on $dep"
    fi
  done
  dpkg-deb -I "$(deb_of $runtime)" shlibs \
    | grep -x -- "${soname%.so.*} ${soname##*.so.} $runtime (>= $version)" >/dev/null \
    || fail "$runtime shlibs"
  dpkg-deb -I "$(deb_of $runtime)" triggers | grep -x -- "activate-noawait ldconfig" >/dev/null \
    || fail "$runtime does not activate the ldconfig trigger"
  for p in $runtime $dev; do
    [ "$(dpkg-deb -f "$(deb_of $p)" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
  done
  # One project address everywhere, or none while there is no real one:
  # none (the source package, the NuGet and the Python package agree).
  for p in $runtime $dev $tools $pypkg; do
    [ -z "$(dpkg-deb -f "$(deb_of $p)" Homepage)" ] || fail "$p names a Homepage the project does not have"
  done
  # Every symbol the symbols file lists is still exported (a symbol gone
  # from the library fails here: an ABI break needs a new soname). Checked
  # as for a later version, so that this version's own symbols count too.
  dpkg-deb -I "$(deb_of $runtime)" symbols >"$work/symbols" || fail "$runtime has no symbols file"
  symroot="$work/symroot"
  rm -rf "$symroot" && mkdir -p "$symroot/DEBIAN"
  dpkg-deb -x "$(deb_of $runtime)" "$symroot"
  (cd "$work" && dpkg-gensymbols -q -c1 -p"$runtime" -v"$version+next" -P"$symroot" -I"$work/symbols" \
     -e"$symroot$lib/libMemMappedFileIO.so.$version" -O"$work/symbols.now") \
    || fail "the library's symbols differ from debian/libmemmappedfileio0.symbols"

  if [ -n "$pypkg" ]; then
    dpkg-deb -f "$(deb_of $pypkg)" Depends | grep -- "python3 (>= " >/dev/null \
      || fail "$pypkg does not depend on python3"
    if dpkg-deb -f "$(deb_of $pypkg)" Depends | grep -- "$runtime" >/dev/null; then
      fail "$pypkg depends on $runtime (the module carries the library)"
    fi
  fi

  root="$work/root"
  for p in $runtime $dev $tools $pypkg; do dpkg-deb -x "$(deb_of $p)" "$root"; done
  # Stripped binaries; their debug information, found by build ID, is in
  # the matching -dbgsym package.
  stripped=("$runtime:$lib/libMemMappedFileIO.so.$version" "$tools:/usr/bin/mmfwrite")
  [ -z "$pypkg" ] || stripped+=("$pypkg:$(grep '/_native\.' "$work/$pypkg.files")")
  for pair in "${stripped[@]}"; do
    p=${pair%%:*} bin=$root${pair#*:}
    file -L "$bin" | grep -- ", stripped" >/dev/null || fail "$bin is not stripped"
    id=$(readelf -n "$bin" | awk '/Build ID/ {print $3}')
    ddeb=$(deb_of "$p-dbgsym" ddeb)
    [ -f "$ddeb" ] || fail "no $p-dbgsym package"
    dpkg-deb -x "$ddeb" "$work/dbg"
    debug="$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$debug" ] || fail "$p-dbgsym lacks the debug information of $bin"
    readelf -S "$debug" | grep -- "\.debug_info" >/dev/null || fail "$debug holds no debug information"
  done
  # The units as systemd reads them, for an instance (when systemd-analyze
  # is there; no running systemd is needed).
  if command -v systemd-analyze >/dev/null; then
    units="$work/units"
    rm -rf "$units" && mkdir -p "$units"
    for kind in service socket; do
      cp "$root/usr/lib/systemd/system/mmfwrite@.$kind" "$units/mmfwrite@check.$kind"
    done
    SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify --man=no "$units/mmfwrite@check.service" \
      "$units/mmfwrite@check.socket" >"$work/units.log" 2>&1 \
      || { cat "$work/units.log"; fail "systemd-analyze verify on the mmfwrite@ units"; }
  fi
  # Hardened as dpkg-buildflags asks: relocations bound at start-up and
  # fortified libc calls.
  for bin in "$root$lib/libMemMappedFileIO.so.$version" "$root/usr/bin/mmfwrite" \
    "$root/usr/bin/mmfcat"; do
    readelf -d "$bin" | grep -E "BIND_NOW|FLAGS.*NOW" >/dev/null || fail "$bin is not bound now"
    objdump -T "$bin" | grep -E "__[a-z_]+_chk" >/dev/null || fail "$bin calls no fortified function"
  done
  if [ -n "$(readelf -S "$root$lib/libMemMappedFileIO.a" | grep '\.debug_')" ]; then
    fail "the static library keeps its debug information"
  fi

  if command -v lintian >/dev/null; then
    lintian --pedantic --fail-on error,warning,pedantic --display-info \
      "$work"/deb/*.deb "$work"/deb/*.ddeb \
      >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }
    cat "$work/lintian.log"
  else
    echo "lintian not installed: not run (.ci/deps --tests installs it)"
  fi

  pc="$root$lib/pkgconfig/MemMappedFileIO.pc"
  grep -qx 'prefix=/usr' "$pc" || fail "the packaged pkg-config file does not name /usr as its prefix"
  if grep -- '\.\./' "$pc" >/dev/null; then fail "the packaged pkg-config file names a path with ..: $pc"; fi
  consume_with_cmake "$root/usr"
  rm -rf "$work/out"/*
  "$root/usr/bin/mmfwrite" --version 2>&1 | grep -- "^mmfwrite " >/dev/null || fail "mmfwrite --version"
  "$root/usr/bin/mmfwrite" --quiet --generate 3M --max-size 1M "$work/out/run" dat \
    || fail "packaged mmfwrite"
  [ "$(cat "$work/out"/run*.dat | wc -c)" = 3145728 ] || fail "packaged mmfwrite output"
  python_example "$root/usr/$pydir"
  echo "deb: ok ($(cd "$work/deb" && echo *.deb *.ddeb))"
  ;;
debian)
  # The source package, built from a copy of the tree as a Debian
  # maintainer builds it: an orig tarball of the upstream files, debian/
  # beside it, dpkg-buildpackage.
  src=$(cd "$(dirname "$readme")" && pwd)
  deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  [ "${deb_version%-*}" = "$version" ] || fail "debian/changelog's $deb_version is not $version-<revision>"
  [ "${deb_version%-*}" != "$deb_version" ] || fail "debian/changelog's $deb_version has no Debian revision"
  tree="$work/src/memmappedfileio-$version"
  mkdir -p "$tree"
  if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) \
      | tar -C "$tree" -xf -
  else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
  fi
  tar -C "$work/src" --exclude="memmappedfileio-$version/debian" \
    -czf "$work/src/memmappedfileio_$version.orig.tar.gz" "memmappedfileio-$version"
  (cd "$tree" && env -u MAKEFLAGS -u MFLAGS -u CC -u CXX DEB_BUILD_OPTIONS="parallel=${MMF_DEB_JOBS:-4}" \
     dpkg-buildpackage -us -uc) >"$work/dpkg-buildpackage.log" 2>&1 \
    || { tail -n 80 "$work/dpkg-buildpackage.log"; fail "dpkg-buildpackage"; }
  echo "dpkg-buildpackage: ok"
  arch=$(dpkg --print-architecture)
  changes="$work/src/memmappedfileio_${deb_version}_$arch.changes"
  [ -f "$changes" ] || { ls "$work/src"; fail "no $changes"; }
  runtime=$(echo "${soname%.so.*}" | tr "A-Z" "a-z")${soname##*.so.}
  lib=/usr/$libdir_rel
  pkgs=("$runtime" libmemmappedfileio-dev memmappedfileio-tools)
  [ -z "$pydir" ] || pkgs+=(python3-memmappedfileio)
  for p in "${pkgs[@]}"; do
    d="$work/src/${p}_${deb_version}_$arch.deb"
    [ -f "$d" ] || { ls "$work/src"; fail "no package $p"; }
    [ "$(dpkg-deb -f "$d" Version)" = "$deb_version" ] || fail "$p's version"
    dpkg-deb -c "$d" | grep -- "/usr/share/doc/$p/copyright" >/dev/null || fail "$p has no copyright file"
  done
  for p in "$runtime" memmappedfileio-tools ${pydir:+python3-memmappedfileio}; do
    [ -f "$work/src/$p-dbgsym_${deb_version}_$arch.deb" ] || fail "no $p-dbgsym"
  done
  [ -f "$work/src/memmappedfileio_$deb_version.dsc" ] || fail "no source package"
  # No package names a project address the project does not have.
  if grep -nE "^Homepage:|^Vcs-" "$src/debian/control" \
    || grep -nE "<(PackageProjectUrl|RepositoryUrl)>" "$src/dotnet/MemMappedFileIO/MemMappedFileIO.csproj" \
    || grep -nE "^\[project\.urls\]|^(url|home-page) *=" "$src/python/pyproject.toml"; then
    fail "a package names a project address (the project has none)"
  fi
  # The built library's symbols are the symbols file's: dpkg-gensymbols
  # ran at check level 4 in the build; it fails there on a symbol gone.
  grep -- "dh_makeshlibs" "$work/dpkg-buildpackage.log" >/dev/null || fail "dh_makeshlibs did not run"
  symroot="$work/symroot"
  rm -rf "$symroot" && mkdir -p "$symroot"
  dpkg-deb -x "$work/src/${runtime}_${deb_version}_$arch.deb" "$symroot"
  sed '/^ mmf_close@Base/d' "$src/debian/$runtime.symbols" >"$work/symbols.short"
  if (cd "$work" && dpkg-gensymbols -q -c4 -p"$runtime" -v"$deb_version" -P"$symroot" \
        -I"$work/symbols.short" -e"$symroot$lib/libMemMappedFileIO.so.$version" -O/dev/null) \
    >/dev/null 2>&1; then
    fail "dpkg-gensymbols does not fail on a symbol the symbols file lacks"
  fi
  lintian --pedantic --fail-on error,warning,pedantic --display-info "$changes" \
    >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }
  cat "$work/lintian.log"
  echo "lintian --pedantic: ok"

  # Installed into a root of their own.
  root="$work/root"
  admin="$root/var/lib/dpkg"
  mkdir -p "$admin/updates" "$admin/info"
  touch "$admin/status"
  dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
    --log=/dev/null -i "$work"/src/*.deb >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  dpkg --root="$root" --verify || fail "dpkg --verify"
  # The pkg-config file names canonical paths: pkg-config leaves out
  # /usr/include and /usr/lib/<triplet> as the system's own.
  pc="$root$lib/pkgconfig/MemMappedFileIO.pc"
  grep -qx 'prefix=/usr' "$pc" || fail "the pkg-config file's prefix is not /usr"
  cflags=$(PKG_CONFIG_PATH="$root$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags MemMappedFileIO)
  [ -z "$cflags" ] || fail "pkg-config --cflags gives '$cflags' for a file under /usr"
  # The consumers: C++ (shared and static) and C through the CMake package,
  # C++ and C through pkg-config, the README's Python example with the
  # packaged module, and the packaged mmfwrite.
  consume_with_cmake "$root/usr"
  export PKG_CONFIG_SYSROOT_DIR="$root"
  consume_with_pkg_config "$root/usr"
  unset PKG_CONFIG_SYSROOT_DIR
  echo "C++ and C consumers: ok"
  python_example "$root/usr/$pydir"
  rm -rf "$work/out"/*
  "$root/usr/bin/mmfwrite" --quiet --generate 3M --max-size 1M "$work/out/run" dat \
    || fail "packaged mmfwrite"
  [ "$(cat "$work/out"/run*.dat | wc -c)" = 3145728 ] || fail "packaged mmfwrite output"
  echo "debian: ok ($(cd "$work/src" && echo *.dsc *.deb))"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
