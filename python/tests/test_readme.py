"""The README's Python example, run as written."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

from support import read_stream

README = os.environ.get("MMF_README",
                        os.path.join(os.path.dirname(__file__), "..", "..", "README.md"))


def readme_example():
    text = open(README, encoding="utf-8").read()
    for block in re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M):
        if "import memmappedfileio" in block:
            return block
    raise AssertionError("the README has no python block that imports memmappedfileio")


def test_the_readme_example_runs_as_written(workdir):
    script = os.path.join(workdir, "example.py")
    with open(script, "w") as f:
        f.write(readme_example())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, script], cwd=workdir, env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert "(CreateFileW: open)" in proc.stdout
    frame = np.full((480, 640), 1, dtype=np.uint16)
    frames = b"".join(np.full((480, 640), i, dtype=np.uint16).tobytes() for i in range(8))
    assert read_stream(os.path.join(workdir, "frames"), "raw") == \
        frames + frame[100:200, 50:150].tobytes()
    assert read_stream(os.path.join(workdir, "run"), "dat") == frames


def test_the_readme_example_type_checks(workdir):
    api = pytest.importorskip("mypy.api", reason="mypy (Debian's mypy) is not installed")
    script = os.path.join(workdir, "example.py")
    with open(script, "w") as f:
        f.write(readme_example())
    stubs = os.path.dirname(__import__("memmappedfileio").__file__)
    out, err, status = api.run(["--no-incremental", "--cache-dir", os.devnull,
                                "--python-executable", sys.executable, script,
                                os.path.join(stubs, "__init__.pyi")])
    assert status == 0, out + err
