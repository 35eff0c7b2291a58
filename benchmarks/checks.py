"""Equality of what both implementations return (a sanity check, not a test)."""

from __future__ import annotations

from typing import Any

import orjson
from stores import (
    DELETE_BASE,
    FILTER_COMPONENT,
    MISS_BASE,
    SAVE_NEW_BASE,
    TRACK_CONTEXT,
    Store,
    call_fields,
    raised_error,
    save_arguments,
)
from tessaline.core import errwatch, runvault

from tests.support import reference

# ---------------------------------------------------------------------------
# Equality of results (a sanity check, not a test)
# ---------------------------------------------------------------------------


def _without_date(entry: dict[str, Any]) -> list[tuple[str, Any]]:
    return [(k, list(v.items()) if isinstance(v, dict) else v) for k, v in entry.items() if k != "date"]


def check_equal_store(store: Store) -> list[str]:
    """Compare a few calls of every store operation; returns what differed."""
    problems: list[str] = []
    picks = [0, 1, 2, store.size // 3, store.size - 1]
    for i in picks:
        fields = call_fields(i)
        a, b = runvault._compute_simulation_id(**fields), reference.compute_simulation_id(**fields)
        if a != b or a != store.ids[i]:
            problems.append(f"ID of record {i}: native {a}, reference {b}, stored {store.ids[i]}")
        a, b = runvault.find_simulation_result(**fields), reference.find_simulation_result(**fields)
        if a is None or a != b:
            problems.append(f"find (hit) of record {i} differs")
        a, b = runvault.load_simulation_result(store.ids[i]), reference.load_simulation_result(store.ids[i])
        if a is None or a != b:
            problems.append(f"load of {store.ids[i]} differs")
    miss = call_fields(MISS_BASE)
    if runvault.find_simulation_result(**miss) is not None or reference.find_simulation_result(**miss) is not None:
        problems.append("find (miss) returned a record")
    for kwargs in ({}, {"component_name": FILTER_COMPONENT}, {"simulation_type": "fdtd", "status": "error"}):
        a, b = runvault.list_simulation_results(**kwargs), reference.list_simulation_results(**kwargs)
        if [r.model_dump() for r in a] != [r.model_dump() for r in b]:
            problems.append(f"listing {kwargs or '(no filter)'} differs")
        elif not kwargs and len(a) != store.size:
            problems.append(f"listing returned {len(a)} of {store.size} records")
    # Saves: same file content apart from the date, same returned record apart from the date.
    arguments = save_arguments(SAVE_NEW_BASE - 1)
    saved = []
    for save in (runvault.save_simulation_result, reference.save_simulation_result):
        record = save(**arguments)
        path = store.path_of(record)
        content = orjson.loads(path.read_bytes())
        content.pop("simulation_date")
        dump = record.model_dump()
        dump.pop("simulation_date")
        saved.append((list(content.items()), dump, path))
        path.unlink()
    if saved[0][:2] != saved[1][:2] or saved[0][2] != saved[1][2]:
        problems.append("saved files or returned records differ (dates aside)")
    for delete, i in (
        (runvault.delete_simulation_result, DELETE_BASE - 1),
        (reference.delete_simulation_result, DELETE_BASE - 2),
    ):
        sid = store.add(i)
        if delete(sid) is not True or delete(sid) is not False:
            problems.append(f"{delete.__module__}.delete did not return True then False")
    return problems


def check_equal_entries() -> list[str]:
    problems = []
    error = raised_error()
    calls = {
        "track_warning": lambda m: m.track_warning("sweep point reused a stale mesh", dict(TRACK_CONTEXT)),
        "track_error (text)": lambda m: m.track_error("disk full", dict(TRACK_CONTEXT)),
        "track_error (exception)": lambda m: m.track_error(error, dict(TRACK_CONTEXT)),
        "track_error (empty context)": lambda m: m.track_error(error, {}),
    }
    for label, call in calls.items():
        entries = []
        for client in (errwatch, reference):
            client._buffer.clear()
            call(client)
            entries.append(client._buffer[-1])
            client._buffer.clear()
        if _without_date(entries[0]) != _without_date(entries[1]):
            problems.append(f"{label} entries differ")
        if not all(isinstance(e.get("date"), int) for e in entries):
            problems.append(f"{label}: 'date' is not an int")
    return problems


def s3_equal(store: Store) -> list[str]:
    problems = []
    for i in (0, 1, 2, store.size - 1):
        fields = call_fields(i)
        a, b = runvault.find_simulation_result(**fields), reference.find_simulation_result(**fields)
        if a is None or a != b:
            problems.append(f"find (hit) of record {i} differs")
    miss = call_fields(MISS_BASE)
    if runvault.find_simulation_result(**miss) is not None or reference.find_simulation_result(**miss) is not None:
        problems.append("find (miss) returned a record")
    a, b = runvault.list_simulation_results(), reference.list_simulation_results()
    if [r.model_dump() for r in a] != [r.model_dump() for r in b] or len(a) != store.size:
        problems.append("listing differs")
    return problems
