"""The simulations directory setting: values that cannot be what was meant are
refused with a ValueError that names the setting and the problem, when the
store first asks for its root, and before anything is created; a local value
means one absolute folder, whatever the working directory does afterwards.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from tessaline import settings
from tessaline.core import runvault

upath = pytest.importorskip("upath")

VARIABLE = "TESSALINE_SIMULATIONS_DIR"
SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYzEXAMPLEKEY"


@pytest.fixture(autouse=True)
def fresh_anchors(monkeypatch):
    """Each test starts as a new process would: no relative folder anchored yet."""
    monkeypatch.setattr(settings, "_ANCHORED", {})


# (value, the problem's words, texts that must not show)
REFUSED = [
    ("s3://", "nothing after the scheme", []),
    ("s3:///", "nothing after the scheme", []),
    ("memory://", "nothing after the scheme", []),
    ("file://", "nothing after the scheme", []),
    ("s3:///sweep-7", "names no bucket or host", ["sweep-7"]),
    ("gs:///sweep-7", "names no bucket or host", ["sweep-7"]),
    ("https:///sweep-7", "names no bucket or host", ["sweep-7"]),
    (f"s3://AKIAEXAMPLE:{SECRET}@bucket/simulations", "user information", [SECRET, "AKIAEXAMPLE", "bucket"]),
    (f"s3://{SECRET}@bucket/simulations", "user information", [SECRET, "bucket"]),
    (f"s3://:{SECRET}@/simulations", "user information", [SECRET]),
    (f"abfs://container:{SECRET}@account.dfs.core.windows.net/x", "user information", [SECRET, "container"]),
    ("s3:/bucket/simulations", "one slash", ["bucket"]),
    ("simplecache::s3:///sweep-7", "names no bucket or host", ["sweep-7"]),
    ("S3:/bucket/simulations", "one slash", ["bucket"]),
    ("memory:/tessaline/simulations", "one slash", ["tessaline"]),
    ("gcs:/bucket", "one slash", ["bucket"]),
    ("   ", "only whitespace", []),
    ("\t\n", "only whitespace", []),
    ("~no-such-user-of-tessaline/simulations", "home folder cannot be found", ["no-such-user"]),
]


@pytest.mark.parametrize(("location", "problem", "hidden"), REFUSED)
def test_a_location_that_cannot_be_meant_is_refused_and_creates_nothing(
    monkeypatch, tmp_path, save_kwargs, location, problem, hidden
):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(VARIABLE, location)
    with pytest.raises(ValueError) as direct:
        settings.get_simulations_dir()
    message = str(direct.value)
    assert VARIABLE in message and problem in message, message
    for text in hidden:
        assert text not in message, message
    # The store meets the same error at its first use of the root.
    for use in (
        lambda: runvault.save_simulation_result(**save_kwargs()),
        runvault.list_simulation_results,
        lambda: runvault.load_simulation_result("0123456789abcdef"),
    ):
        with pytest.raises(ValueError, match=VARIABLE):
            use()
    assert list(tmp_path.iterdir()) == []


# (value, the kind of root it gives)
ACCEPTED = [
    ("s3://bucket", upath.UPath),
    ("s3://bucket/simulations", upath.UPath),
    ("s3://bucket/a:b/simulations", upath.UPath),
    ("memory://tessaline/simulations", upath.UPath),
    ("memory://simulations", upath.UPath),
    ("simplecache::memory://simulations", upath.UPath),
    ("file:///tmp/tessaline-simulations", upath.UPath),
    ("/var/lib/tessaline/simulations", Path),
    ("simulations", Path),
    ("results/s3:/x", Path),
    ("C:/results/simulations", Path),
    ("C:\\results\\simulations", Path),
    ("notaprotocol:/x", Path),
    ("./s3:/bucket", Path),
]


@pytest.mark.parametrize(("location", "kind"), ACCEPTED)
def test_a_usable_location_gives_its_root(monkeypatch, location, kind):
    monkeypatch.setenv(VARIABLE, location)
    root = settings.get_simulations_dir()
    assert isinstance(root, kind)
    if kind is Path:
        assert root == Path.cwd() / location


def test_a_chained_url_reaches_the_store_which_refuses_a_caching_layer(monkeypatch):
    """Not a local folder named "simplecache::memory:": the layers reach the
    store, which refuses to answer from a cache's copies."""
    monkeypatch.setenv(VARIABLE, "simplecache::memory://tessaline-chained/simulations")
    assert type(settings.get_simulations_dir().fs).__name__ == "SimpleCacheFileSystem"
    with pytest.raises(ValueError, match=rf"\({VARIABLE}\) is reached through .* 'simplecache'"):
        runvault.list_simulation_results()


def test_the_store_works_in_a_relative_folder_that_only_looks_like_a_scheme(monkeypatch, tmp_path, save_kwargs):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(VARIABLE, "./s3:/bucket")
    record = runvault.save_simulation_result(**save_kwargs())
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert (tmp_path / "s3:" / "bucket" / "circuit").is_dir()


ON_XDG = pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="the XDG folders are the Linux defaults")

# (environment, the folder it means: a function of the home folder and of the
# working directory at the first read)
LOCAL = [
    pytest.param({VARIABLE: "~/sims"}, lambda home, first: home / "sims", id="tilde"),
    pytest.param({VARIABLE: "~"}, lambda home, first: home, id="tilde alone"),
    pytest.param({VARIABLE: "sims"}, lambda home, first: first / "sims", id="relative"),
    pytest.param({VARIABLE: "./a/../sims"}, lambda home, first: first / "a" / ".." / "sims", id="relative dots"),
    pytest.param({VARIABLE: "/srv/sims"}, lambda home, first: Path("/srv/sims"), id="absolute"),
    pytest.param(
        {VARIABLE: "", "XDG_DATA_HOME": "/srv/data"},
        lambda home, first: Path("/srv/data/tessaline/simulations"),
        id="empty setting, XDG_DATA_HOME",
        marks=ON_XDG,
    ),
    pytest.param(
        {"XDG_DATA_HOME": ""},
        lambda home, first: home / ".local/share/tessaline/simulations",
        id="empty XDG_DATA_HOME",
        marks=ON_XDG,
    ),
    pytest.param(
        {"XDG_DATA_HOME": "data"},
        lambda home, first: home / ".local/share/tessaline/simulations",
        id="relative XDG_DATA_HOME",
        marks=ON_XDG,
    ),
]


@pytest.mark.needs("posix")  # HOME names the home folder, and /srv is absolute
@pytest.mark.parametrize(("environment", "meant"), LOCAL)
def test_a_local_location_means_one_folder_whatever_the_working_directory(monkeypatch, tmp_path, environment, meant):
    home, first, second = tmp_path / "home", tmp_path / "first", tmp_path / "second"
    for folder in (home, first, second):
        folder.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv(VARIABLE, raising=False)
    monkeypatch.delenv("XDG_DATA_HOME", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(first)
    root = settings.get_simulations_dir()
    monkeypatch.chdir(second)
    assert settings.get_simulations_dir() == root == meant(home, first)
    assert root.is_absolute()


def test_a_relative_store_is_found_after_a_change_of_folder(monkeypatch, tmp_path, save_kwargs, identity):
    (tmp_path / "notebook").mkdir()
    monkeypatch.setenv(VARIABLE, "sims")
    monkeypatch.chdir(tmp_path)
    record = runvault.save_simulation_result(**save_kwargs())
    monkeypatch.chdir(tmp_path / "notebook")
    assert runvault.find_simulation_result(**identity(save_kwargs())) == record
    assert runvault.list_simulation_results() == [record]
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert os.listdir(tmp_path / "notebook") == []
    assert (tmp_path / "sims" / "circuit").is_dir()


@ON_XDG
def test_an_empty_cache_home_counts_as_unset(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("TESSALINE_BUILD_DIR", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    assert settings.get_build_dir() == tmp_path / ".cache" / "tessaline" / "build"
