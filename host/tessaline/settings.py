"""Package settings, read from the environment at every call.

TESSALINE_SIMULATIONS_DIR   where simulation results are stored: a local folder,
                            or a URL such as s3://bucket/prefix (needs the
                            'remote' extra; credentials and endpoint come from
                            the file system library's usual places)
                            (default: a per-user data folder)
TESSALINE_BUILD_DIR         where build products go (default: a per-user cache folder)
TESSALINE_PDK               the current process design kit (default "generic")
TESSALINE_API_HOST          base URL of the product's API
TESSALINE_ERRWATCH_CLIENT_TOKEN, TESSALINE_ERRWATCH_INTAKE_URL
                            override the error-tracking client's token and intake

A local folder may start with "~" (the home folder). A relative one is taken
from the working directory of the moment it is first read and stays there for
the life of the process. A value of only whitespace is refused.
"""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from upath import UPath

# "scheme://": a scheme of two or more characters, so that a Windows drive
# path ("C:\\x", "C://x") stays a local path.
_SCHEME = r"(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]+)"
# fsspec's chained URLs put layers in front of the store's own URL
# ("simplecache::s3://bucket/prefix"): each layer is a scheme and "::".
_LAYERS = r"(?P<layers>(?:[A-Za-z][A-Za-z0-9+.\-]+::)*)"
_URL = re.compile(_LAYERS + _SCHEME + "://")
# "scheme:/x": one slash short of a URL; pathlib would take it for a local
# folder named "scheme:".
_ONE_SLASH = re.compile(_SCHEME + ":/(?!/)")
_REMOTE_EXTRA_HINT = "pip install '.[remote]' in a clone of tessaline"
_SIMULATIONS_DIR_VARIABLE = "TESSALINE_SIMULATIONS_DIR"
_SIMULATIONS_DIR_SETTING = f"The simulations directory ({_SIMULATIONS_DIR_VARIABLE})"
_BUILD_DIR_SETTING = "The build directory (TESSALINE_BUILD_DIR)"
# Schemes whose first piece after "//" names a bucket, container or host.
# Without it a store would land where nobody named: a save under "s3://"
# alone creates a bucket named after the simulation type.
_NEEDS_BUCKET = frozenset(
    {"s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "adl", "oci", "http", "https", "ftp", "sftp", "ssh", "smb"}
)
# Azure addresses name the container before "@" ("abfs://container@account..."):
# there only a password part is user information.
_CONTAINER_AT_ACCOUNT = frozenset({"az", "abfs", "abfss"})


# Relative folders, each made absolute against the working directory of the
# moment it was first read: a later os.chdir (a notebook's %cd, a tool that
# changes folder) must not move a store to where its results are not.
_ANCHORED: dict[str, Path] = {}


def _base_dir(variable: str, fallback: Path) -> Path:
    # The XDG rule, applied to LOCALAPPDATA too: an empty value counts as
    # unset, and a relative one is invalid and ignored.
    value = os.environ.get(variable, "")
    return Path(value) if os.path.isabs(value) else fallback


def _user_data_dir() -> Path:
    home = Path.home()
    if sys.platform == "win32":
        return _base_dir("LOCALAPPDATA", home / "AppData" / "Local") / "tessaline"
    if sys.platform == "darwin":
        return home / "Library" / "Application Support" / "tessaline"
    return _base_dir("XDG_DATA_HOME", home / ".local" / "share") / "tessaline"


def _user_cache_dir() -> Path:
    if sys.platform in ("win32", "darwin"):
        return _user_data_dir() / "cache"
    return _base_dir("XDG_CACHE_HOME", Path.home() / ".cache") / "tessaline"


def get_settings() -> dict[str, Any]:
    """Return the current settings as a new mapping."""
    settings: dict[str, Any] = {
        "simulations_dir": os.environ.get("TESSALINE_SIMULATIONS_DIR") or str(_user_data_dir() / "simulations"),
        "build_dir": os.environ.get("TESSALINE_BUILD_DIR") or str(_user_cache_dir() / "build"),
        "pdk_name": os.environ.get("TESSALINE_PDK") or "generic",
    }
    if host := os.environ.get("TESSALINE_API_HOST"):
        settings["api"] = {"host": host}
    errwatch = {
        key: value
        for key, variable in (
            ("client_token", "TESSALINE_ERRWATCH_CLIENT_TOKEN"),
            ("intake_url", "TESSALINE_ERRWATCH_INTAKE_URL"),
        )
        if (value := os.environ.get(variable))
    }
    if errwatch:
        settings["errwatch"] = errwatch
    return settings


def _remote_path(url: str, scheme: str, layers: list[str]) -> UPath:
    # Only the schemes go into messages: a URL may carry credentials.
    try:
        import fsspec  # type: ignore[import-untyped]  # ships no type information
        from upath import UPath
    except ImportError as error:
        raise RuntimeError(
            f"The simulations directory is a {scheme}:// URL, which needs remote store support: {_REMOTE_EXTRA_HINT}"
        ) from error
    for protocol in [*layers, scheme]:
        try:
            fsspec.get_filesystem_class(protocol.lower())
        except (ImportError, ValueError) as error:
            raise RuntimeError(
                f"The simulations directory is a {scheme}:// URL, whose file system ({protocol}) is not available "
                f"({error}). Remote store support, with S3, comes with: {_REMOTE_EXTRA_HINT}"
            ) from error
    return UPath(url)


def _unusable_location(problem: str, setting: str = _SIMULATIONS_DIR_SETTING) -> ValueError:
    # The value itself is never quoted: a URL may carry credentials.
    return ValueError(f"{setting} {problem}")


def _local_folder(location: str, setting: str) -> Path:
    """The one folder a local setting means: "~" expanded, a relative value
    anchored once; a value of only whitespace is refused."""
    if not location.strip():
        raise _unusable_location("is blank: it holds only whitespace", setting)
    try:
        folder = Path(location).expanduser()
    except RuntimeError as error:
        raise _unusable_location("starts with '~', but that home folder cannot be found", setting) from error
    if folder.is_absolute():
        return folder
    anchored = _ANCHORED.get(location)
    if anchored is None:
        anchored = _ANCHORED.setdefault(location, Path.cwd() / folder)
    return anchored


def _known_protocols() -> frozenset[str]:
    try:
        import fsspec  # type: ignore[import-untyped]  # ships no type information
    except ImportError:
        # Without the remote extra, the schemes people most often mean.
        return _NEEDS_BUCKET | {"memory", "file"}
    return frozenset(fsspec.available_protocols())


def _check_url(scheme: str, rest: str) -> None:
    if not rest.strip("/"):
        raise _unusable_location(f"is a {scheme}:// URL with nothing after the scheme")
    userinfo, at, host = rest.split("/", 1)[0].rpartition("@")
    if at and (scheme.lower() not in _CONTAINER_AT_ACCOUNT or ":" in userinfo):
        raise _unusable_location(
            f"is a {scheme}:// URL with user information before '@'; give credentials through the storage "
            "library's own settings (for S3: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or an AWS profile)"
        )
    if scheme.lower() in _NEEDS_BUCKET and not host:
        raise _unusable_location(f"is a {scheme}:// URL that names no bucket or host ({scheme}://BUCKET/...)")


def get_simulations_dir() -> Path | UPath:
    """Return the root directory of stored simulation results (it need not exist).

    A URL (``s3://bucket/prefix``, ``memory://...``, ``file://...``, with
    fsspec's layers in front, as in ``simplecache::s3://...``) gives a
    universal_pathlib ``UPath``; anything else is an absolute local ``Path``
    (see ``_local_folder``). A value that cannot be what was meant (a URL
    without its bucket or with a password in it, a known scheme with one
    slash, only whitespace, or an unknown user's "~user") raises
    ``ValueError`` naming the setting and the problem, before anything is
    created.
    """
    location = get_settings()["simulations_dir"]
    if match := _URL.match(location):
        _check_url(match["scheme"], location[match.end() :])
        return _remote_path(location, match["scheme"], match["layers"].split("::")[:-1])
    if (match := _ONE_SLASH.match(location)) and match["scheme"].lower() in _known_protocols():
        scheme = match["scheme"]
        raise _unusable_location(f"starts with {scheme}:/ and one slash; a {scheme} URL is {scheme}://...")
    return _local_folder(location, _SIMULATIONS_DIR_SETTING)


def get_build_dir() -> Path:
    """Return the directory for build products (an absolute path, as for the simulations directory)."""
    return _local_folder(get_settings()["build_dir"], _BUILD_DIR_SETTING)


def get_pdk_name() -> str:
    """Return the name of the current process design kit."""
    return get_settings()["pdk_name"]
