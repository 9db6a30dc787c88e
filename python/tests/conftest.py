"""Fixtures shared by the tests."""

import os
import shutil
import tempfile

import pytest


@pytest.fixture
def workdir():
    """A fresh directory under $MMF_TEST_TMPDIR (default /tmp), removed after."""
    path = tempfile.mkdtemp(prefix="mmf-python-", dir=os.environ.get("MMF_TEST_TMPDIR", "/tmp"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
