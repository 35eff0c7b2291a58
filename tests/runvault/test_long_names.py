"""Long component names. A local file system caps a file name at 255 bytes,
and a result file's name is the component name and 22 more ("_", the 16-digit
ID, ".json"): a local store takes component names of up to 233 bytes of
UTF-8. Past that a save raises the file system's own OSError, which names the
result file. An object store takes longer names (an S3 key may have 1,024
bytes), so such results cannot move to a local disk.
"""

from __future__ import annotations

import errno
import os

import pytest
from tessaline.core import runvault

LONGEST_LOCAL = 255 - len("_0123456789abcdef.json")

# (component name, whether a local file system takes it)
NAMES = [
    pytest.param("x" * LONGEST_LOCAL, True, id="233 ASCII"),
    pytest.param("é" * (LONGEST_LOCAL // 2), True, id="116 e-acute, 232 bytes"),
    pytest.param("x" * (LONGEST_LOCAL + 1), False, id="234 ASCII"),
    pytest.param("é" * 117, False, id="117 e-acute, 234 bytes"),
    pytest.param("x" * 300, False, id="300 ASCII"),
]


@pytest.mark.local_store(reason="the length of a file name is a local file system's limit")
@pytest.mark.parametrize(("name", "fits"), NAMES)
def test_a_local_store_takes_names_up_to_its_limit_and_names_the_file_past_it(store, save_kwargs, identity, name, fits):
    kwargs = save_kwargs(component_name=name)
    if fits:
        record = runvault.save_simulation_result(**kwargs)
        assert runvault.load_simulation_result(record.simulation_id) == record
        return
    simulation_id = runvault._compute_simulation_id(**identity(kwargs))
    with pytest.raises(OSError) as caught:
        runvault.save_simulation_result(**kwargs)
    assert type(caught.value) is OSError and caught.value.errno == errno.ENAMETOOLONG
    result_file = os.fspath(store / "circuit" / f"{name}_{simulation_id}.json")
    assert caught.value.filename == result_file and result_file in str(caught.value)
    assert runvault.list_simulation_results() == []


@pytest.mark.backends("memory", "s3", reason="object stores take longer keys than local file names")
def test_an_object_store_takes_longer_names(store, save_kwargs):
    record = runvault.save_simulation_result(**save_kwargs(component_name="x" * 300))
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert runvault.list_simulation_results(component_name="x" * 300) == [record]
