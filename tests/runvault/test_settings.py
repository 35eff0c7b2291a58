"""The simulations directory setting: values that cannot be what was meant are
refused with a ValueError that names the setting and the problem, when the
store first asks for its root, and before anything is created.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from tessaline import settings
from tessaline.core import runvault

upath = pytest.importorskip("upath")

VARIABLE = "TESSALINE_SIMULATIONS_DIR"
SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYzEXAMPLEKEY"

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
    ("S3:/bucket/simulations", "one slash", ["bucket"]),
    ("memory:/tessaline/simulations", "one slash", ["tessaline"]),
    ("gcs:/bucket", "one slash", ["bucket"]),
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
        assert root == Path(location)


def test_the_store_works_in_a_relative_folder_that_only_looks_like_a_scheme(monkeypatch, tmp_path, save_kwargs):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(VARIABLE, "./s3:/bucket")
    record = runvault.save_simulation_result(**save_kwargs())
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert (tmp_path / "s3:" / "bucket" / "circuit").is_dir()
