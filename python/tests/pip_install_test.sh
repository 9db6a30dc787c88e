#!/usr/bin/env bash
# `pip install` of the package from a copy of the checkout, offline, as the
# README shows it: a virtual environment that sees the system's packages,
# --no-build-isolation (Debian's setuptools and wheel) and --no-index (no
# package index at all). The installed package then records and reads back.
#
#   pip_install_test.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1 source=$2 work=$3

fail() { echo "FAILED: $*" >&2; exit 1; }

if ! "$python" -c "import venv, ensurepip, setuptools, wheel" 2>/dev/null; then
  echo "$python lacks venv, ensurepip, setuptools or wheel (python3-venv, python3-setuptools, python3-wheel): skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/checkout"
# What pip needs of the checkout: the project's CMake build and the sources
# of the library and the package (a copy, so that the build leaves nothing
# in the source tree).
(cd "$source" && tar -cf - --exclude='./build*' --exclude=./.git --exclude=./python/build \
   --exclude='*.egg-info' --exclude=__pycache__ .) | tar -xf - -C "$work/checkout"

"$python" -m venv --system-site-packages "$work/venv" || fail "venv"
(cd "$work" && env -u PYTHONPATH "$work/venv/bin/pip" install --no-build-isolation --no-index \
   --no-cache-dir ./checkout/python) >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }

mkdir -p "$work/run"
(cd "$work/run" && env -u PYTHONPATH "$work/venv/bin/python" - <<'PY') || fail "the installed package"
import os, sys
import memmappedfileio as mmf
assert mmf.__file__.startswith(sys.prefix + os.sep), (mmf.__file__, sys.prefix)
data = os.urandom(300_000)
with mmf.Writer(128 << 10, 64 << 10) as w:
    w.open("run", "dat")
    w.append(data)
    w.append(memoryview(data)[::3])
with mmf.open_recording("run", "dat") as f:
    assert f.read() == data + data[::3]
print("pip install: ok,", mmf.__file__)
PY
