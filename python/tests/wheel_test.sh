#!/usr/bin/env bash
# The package as a wheel, built offline from a copy of the checkout
# (`python3 -m build --no-isolation --wheel`, with Debian's build, setuptools
# and wheel): its metadata, its files, and the wheel installed with
# pip --no-index into a virtual environment, where it records and reads back.
#
#   wheel_test.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1 source=$2 work=$3

fail() { echo "FAILED: $*" >&2; exit 1; }

if ! "$python" -c "import build, venv, ensurepip, setuptools, wheel" 2>/dev/null; then
  echo "$python lacks build, venv, ensurepip, setuptools or wheel (python3-build, python3-venv, python3-setuptools, python3-wheel): skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/checkout"
(cd "$source" && tar -cf - --exclude='./build*' --exclude=./.git --exclude=./python/build \
   --exclude='*.egg-info' --exclude=__pycache__ --exclude=./debian .) | tar -xf - -C "$work/checkout"

(cd "$work/checkout/python" && env -u PYTHONPATH "$python" -m build --no-isolation --wheel \
   --outdir "$work/dist") >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "python -m build"; }
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$source/python/pyproject.toml")
tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel="$work/dist/memmappedfileio-$version-$tag-$tag-linux_$(uname -m).whl"
[ -f "$wheel" ] || { ls "$work/dist"; fail "no wheel $wheel"; }

# Its files: the package, the stubs, the typing marker, the extension
# module for this interpreter, the license; and its metadata.
"$python" - "$wheel" "$version" <<'PY' || fail "the wheel's files or metadata"
import sys, zipfile, email.parser
wheel, version = sys.argv[1], sys.argv[2]
names = zipfile.ZipFile(wheel).namelist()
info = f"memmappedfileio-{version}.dist-info"
for name in ["memmappedfileio/__init__.py", "memmappedfileio/__init__.pyi",
             "memmappedfileio/py.typed", f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD"]:
    assert name in names, (name, names)
assert any(n.startswith("memmappedfileio/_native.cpython-") and n.endswith(".so") for n in names), names
assert any(n.startswith(f"{info}/") and n.endswith("LICENSE") for n in names), names
meta = email.parser.Parser().parsestr(zipfile.ZipFile(wheel).read(f"{info}/METADATA").decode())
assert meta["Name"] == "memmappedfileio", meta["Name"]
assert meta["Version"] == version, meta["Version"]
assert meta["Summary"], "no Summary"
assert meta["License"] == "Apache-2.0", meta["License"]
assert meta["Requires-Python"], "no Requires-Python"
assert meta["Author"] or meta["Author-email"], "no author"
assert "License :: OSI Approved :: Apache Software License" in meta.get_all("Classifier"), meta.get_all("Classifier")
assert meta.get_payload().startswith("# memmappedfileio"), "no long description"
# No made-up project address: the project has no public home yet.
assert not meta.get_all("Project-URL") and not meta["Home-page"], (meta["Home-page"], meta.get_all("Project-URL"))
print("wheel metadata: ok")
PY

"$python" -m venv "$work/venv" || fail "venv"
(cd "$work" && env -u PYTHONPATH "$work/venv/bin/pip" install --no-index --no-cache-dir "$wheel") \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install of the wheel"; }
mkdir -p "$work/run"
(cd "$work/run" && env -u PYTHONPATH "$work/venv/bin/python" - <<'PY') || fail "the installed wheel"
import os, sys
import memmappedfileio as mmf
assert mmf.__file__.startswith(sys.prefix + os.sep), (mmf.__file__, sys.prefix)
data = os.urandom(300_000)
with mmf.Writer(128 << 10, 64 << 10) as w:
    w.open("run", "dat")
    w.append(data)
with mmf.open_recording("run", "dat") as f:
    assert f.read() == data
print("wheel: ok,", mmf.__file__)
PY
