"""The kinds of root the store has a backend for: the rows of the `store` fixture."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.support.helpers import GeneralPath


@dataclass(frozen=True)
class StoreRoot:
    """One kind of simulations directory, reaching one of the store's backends."""

    name: str
    # make(request, local): the root; `local` is a fresh local path for it.
    make: Callable[[pytest.FixtureRequest, Path], object]
    local: bool  # a path of the local file system: modes, links, the OS's own answers
    folders: bool  # a folder exists on its own (an object store's exists only while it holds a file)
    s3: bool = False  # needs the local S3 server
    native: bool = False  # reaches the native file calls (where the build has them)
    every_test: bool = True  # run by every `store` test; else only where a test names it


def _upath(url: str):
    return pytest.importorskip("upath").UPath(url)


# The store's kinds of root, one row each: a standard local path (the native
# file calls), local paths of other classes (the path methods) and fsspec
# roots (the object store, with S3's own requests on S3). Adding a backend
# adds its row here.
STORE_BACKENDS = (
    StoreRoot("native", lambda request, local: local, local=True, folders=True, native=True),
    StoreRoot("subclass", lambda request, local: GeneralPath(local), local=True, folders=True),
    StoreRoot("file url", lambda request, local: _upath(f"file://{local}"), local=True, folders=True),
    StoreRoot(
        "local url", lambda request, local: _upath(f"local://{local}"), local=True, folders=True, every_test=False
    ),
    StoreRoot(
        "memory", lambda request, local: _upath(f"memory://{uuid.uuid4().hex}/simulations"), local=False, folders=False
    ),
    StoreRoot(
        "s3", lambda request, local: request.getfixturevalue("s3_bucket_root")(), local=False, folders=False, s3=True
    ),
)
BACKENDS = {row.name: row for row in STORE_BACKENDS}
# The S3 rows run where the behaviour of the stored files is tested; tests of
# argument checks, function objects and references leave them out (each S3
# row costs requests to a local server, and those tests read no store).
S3_MODULES = ("test_records", "test_listing", "test_removal", "test_layout")
