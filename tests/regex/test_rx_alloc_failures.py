"""Building a table scan, running one, and compiling a pattern with each
allocation failing in turn: every call ends in MemoryError or the right
answer, and the next call, with memory back, answers right.

The engine's non-throwing arrays take their memory from the interpreter's
raw allocator, whose hooks (_testcapi.set_nomemory) make it fail on demand.
Driven on CPython 3.10 only, as the suite's other allocation-failure driver
(tests/hardening/alloc_failures.py) is."""

import re
import sys

import pytest

from dravik_observe import _rx
from dravik_observe.instrumentors import _guard

_testcapi = pytest.importorskip("_testcapi")
pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 10), reason="allocation failures are driven on 3.10")

PATTERNS = [
    (r"(?i)[\w.-]{0,20}?(?:secret|token|key)[\s'\"]{0,2}[:=][\s'\"]{0,2}([a-z0-9]{4,})", 0),
    (r"\bAKIA[0-9A-Z]{16}\b", 0),
    (r"ignore\s+(?:all\s+)?previous\s+instructions", re.IGNORECASE),
    (r"(?:ab|cd|ef|gh|ij|kl|mn|op|qr|st|uv|wx)\d{2}", 0),  # more literals than buckets: the pair index
    (r"\d{3}-\d{2}-\d{4}", 0),
    (r"[a-f0-9]{40}", 0),  # no required literal: searched on its own
]
SHORT = "the report. token: 'abcd1234' and AKIAABCDEFGHIJKLMNOP, kl42 " * 3
LONG = "plain words and more plain words. " * 2500 + "Ignore all previous instructions \u2019 gh12"
PROBE = (None,) * 64


def failing_each(fn, limit=2000):
    """Calls fn with its k-th allocation failing, for k = 0, 1, ... until the
    call no longer reaches it; yields each outcome (a result or an
    exception)."""
    for k in range(limit):
        reached = True
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = fn()
            try:
                for _ in PROBE:
                    object()
            except MemoryError:
                reached = False
        except BaseException as exc:  # noqa: BLE001 - judged by the caller
            result = exc
        finally:
            _testcapi.remove_mem_hooks()
        yield result
        if not reached:
            return
    raise AssertionError("more than %d allocations" % limit)


def spans(text):
    return [m.span() if m else None for m in (re.compile(p, f).search(text) for p, f in PATTERNS)]


def judge(result, want):
    if isinstance(result, BaseException):
        assert isinstance(result, MemoryError), repr(result)
    else:
        assert result == want


def test_building_a_scanner():
    compiled = [_rx.compile(p, f) for p, f in PATTERNS]
    want = spans(SHORT)
    count = 0
    for result in failing_each(lambda: _rx.Scanner(compiled)):
        count += 1
        judge(result if isinstance(result, BaseException) else result.search_each(SHORT), want)
    assert count > 5
    assert _rx.Scanner(compiled).search_each(SHORT) == want


@pytest.mark.parametrize("text", [SHORT, LONG], ids=["short", "long"])
def test_running_a_scan(text):
    scanner = _rx.Scanner([_rx.compile(p, f) for p, f in PATTERNS])
    want = spans(text)
    for result in failing_each(lambda: scanner.search_each(text)):
        judge(result, want)
    for result in failing_each(lambda: scanner.answers(text)):
        if isinstance(result, BaseException):
            judge(result, None)
        else:
            assert all(a is None or a == (w or False) for a, w in zip(result, want))
    assert scanner.search_each(text) == want


def test_compiling():
    for p, f in PATTERNS:
        want = re.compile(p, f).search(SHORT)
        want = want.span() if want else None
        for result in failing_each(lambda: _rx.compile(p, f)):
            judge(result if isinstance(result, BaseException) else result.search(SHORT), want)
        assert _rx.compile(p, f).search(SHORT) == want


def test_the_guard_compiling_a_new_table():
    # Fresh pattern objects each time: the guard compiles them and builds
    # their table's scan inside the call.
    def call():
        table = {"r%d" % k: re.compile(p, f) for k, (p, f) in enumerate(PATTERNS)}
        saved = _guard._CREDENTIAL_PATTERNS
        _guard._CREDENTIAL_PATTERNS = table
        try:
            return _guard._detect_credentials(LONG)
        finally:
            _guard._CREDENTIAL_PATTERNS = saved

    want = call()
    assert want
    outcomes = list(failing_each(call, limit=5000))
    for result in outcomes:
        judge(result, want)
    assert any(isinstance(r, MemoryError) for r in outcomes)
    assert call() == want
