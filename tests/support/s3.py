"""The S3 side of the tests: the server's settings, its buckets, and closing
what s3fs and fsspec leave open."""

from __future__ import annotations

import asyncio
import datetime as dt
import os

import pytest

from tests.support import s3_stand

# An S3 server of one's own (MinIO, Ceph, AWS, or a radosgw that
# `tools/dev.sh test --s3 rgw` started): every S3 test runs against it, with
# the usual AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, in buckets of its own.
S3_ENDPOINT = os.environ.get("TESSALINE_TEST_S3_ENDPOINT", "").strip()


def close_s3_filesystems(filesystems=()) -> None:
    """Close the session of every s3fs filesystem made so far (and of
    `filesystems`, made outside s3fs's instance cache), then forget them.

    s3fs closes a filesystem's aiohttp session when the instance is collected,
    and only while fsspec's event loop still runs; an instance collected later
    (at exit, after the loop is stopped) leaves "Unclosed client session"
    lines after the test summary.
    """
    import fsspec.asyn
    import s3fs

    for filesystem in [*s3fs.S3FileSystem._cache.values(), *filesystems]:
        client = filesystem._s3creator if filesystem._s3 is not None else None
        if client is not None and filesystem.loop is not None and filesystem.loop.is_running():
            fsspec.asyn.sync(filesystem.loop, client.__aexit__, None, None, None)
            filesystem._s3 = None
    s3fs.S3FileSystem.clear_instance_cache()


def stop_fsspec_io_thread() -> None:
    # fsspec runs its event loop on a daemon thread for the life of the
    # process; stopped here, it holds nothing at exit, and the next use of an
    # async file system starts a new one.
    import fsspec.asyn

    loop, thread = fsspec.asyn.loop[0], fsspec.asyn.iothread[0]
    if loop is None or thread is None:
        return
    # The loop's default executor (name lookups for aiohttp) has threads of
    # its own: joined first, so no thread is left when a later test forks.
    asyncio.run_coroutine_threadsafe(loop.shutdown_default_executor(), loop).result(timeout=30)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(timeout=30)
    if not thread.is_alive():
        loop.close()
        fsspec.asyn.loop[0] = fsspec.asyn.iothread[0] = None


def s3_settings(stand) -> dict[str, str]:
    """The S3 library's settings for the tests' server: the stand's keys for a
    local one; for an endpoint of one's own, the keys and region the
    environment gives."""
    if stand.server is not None:
        keys = s3_stand.credentials()
    else:
        keys = {name: os.environ.get(name, "") for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")}
        keys["AWS_DEFAULT_REGION"] = os.environ.get("AWS_DEFAULT_REGION") or "us-east-1"
    return {**keys, "AWS_ENDPOINT_URL": stand.endpoint}


def remove_bucket(client, bucket: str) -> None:
    """Empty `bucket` and remove it (the tests make no versioned bucket)."""
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        doomed = [{"Key": entry["Key"]} for entry in page.get("Contents", [])]
        if doomed:
            client.delete_objects(Bucket=bucket, Delete={"Objects": doomed, "Quiet": True})
    client.delete_bucket(Bucket=bucket)


def s3_stack():
    """(s3fs, upath, boto3) for a module of S3 tests, which is skipped without
    them, without moto's server, or under the sanitizers."""
    if os.environ.get("TESSALINE_SANITIZE"):
        # Measured: every S3 test passes under ASan + UBSan (about 30 s), but
        # at exit LeakSanitizer reports interned strings that s3fs's
        # dependencies create while importing (stacks cut at the
        # uninstrumented interpreter, so no suppression by function can name
        # them). The native branch these tests drive runs under the sanitizers
        # with the memory:// root tests.
        pytest.skip("the S3 stack's import-time interned strings read as leaks at exit", allow_module_level=True)
    stack = tuple(pytest.importorskip(name) for name in ("s3fs", "upath", "boto3"))
    pytest.importorskip("moto.server")
    return stack


TYPES = ("circuit", "fdtd", "mode")


def put_object(root, relative: str, data: bytes) -> None:
    """Write an object behind the store's back, and drop listings that predate it."""
    import boto3

    client = boto3.client("s3")
    bucket, _, prefix = root.path.strip("/").partition("/")
    client.put_object(Bucket=bucket, Key=f"{prefix}/{relative}", Body=data)
    root.fs.invalidate_cache()


def at(year: int, day: int) -> dt.datetime:
    return dt.datetime(year, 1, day, 12, tzinfo=dt.UTC)
