"""What the one argument checker does for every function of both modules,
whatever its parameters: the exact messages per function are in each module's
own test_arguments.py."""

from __future__ import annotations

import ctypes
import inspect
import traceback

import pytest
from tessaline.core import errwatch, runvault

from tests.support.helpers import assert_entry_for

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


@pytest.mark.backends("native", reason="the binding layer reads no store")
def test_keyword_name_that_is_no_string(store, native_function):
    # Python syntax cannot pass a non-string keyword name; the C calling
    # convention can, and the function has to refuse it. A function without
    # parameters refuses every keyword before looking at its name.
    name = native_function.name
    values = (ctypes.py_object * 1)("x")
    with pytest.raises(TypeError) as info:
        _vectorcall(native_function.function, values, 0, (7,))
    if inspect.signature(native_function.function).parameters:
        assert str(info.value) == f"{name}() keywords must be strings"
    else:
        assert str(info.value) == f"{name}() takes no keyword arguments"


@pytest.mark.parametrize(
    ("function", "args"),
    [(runvault.load_simulation_result, (5,)), (errwatch.track_warning, (None,))],
    ids=["runvault", "errwatch"],
)
def test_argument_error_carries_a_traceback_entry_naming_the_function(function, args):
    with pytest.raises(TypeError) as info:
        function(*args)
    qualified = f"{function.__module__}.{function.__name__}"
    assert_entry_for(info.value, qualified)
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert qualified in names
