"""configure, check_prompt's flow and actions, PromptGuardError, and call-time lookups."""

import gc
import logging
import pickle
import sys
import threading
import tracemalloc

import pytest

from dravik_observe.instrumentors import _guard
from dravik_observe.types import PromptGuardResult

LOGGER = "dravik_observe.instrumentors._guard"
SSN_PROMPT = [{"role": "user", "content": "my ssn is 123-45-6789"}]


def guard_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def test_configure_stores_state_and_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert _guard.configure(True, False, "Warn") is None
    assert (_guard._enabled, _guard._server_check, _guard._action) == (True, False, "block")
    [record] = guard_records(caplog)
    assert record.levelno == logging.DEBUG
    assert record.msg == "Prompt guard configured: enabled=%s server=%s action=%s"
    assert record.args == (True, False, "block")
    assert record.getMessage() == "Prompt guard configured: enabled=True server=False action=block"

    caplog.clear()
    _guard.configure(enabled=[1], server="yes", action="redact")
    assert (_guard._enabled, _guard._server_check, _guard._action) == (True, True, "redact")
    _guard.configure(0, action="warn")
    assert (_guard._enabled, _guard._server_check, _guard._action) == (False, False, "warn")
    assert [r.args for r in guard_records(caplog)] == [(True, True, "redact")]  # nothing when disabled
    _guard.configure()
    assert (_guard._enabled, _guard._server_check, _guard._action) == (False, False, "block")


def test_configure_rejects_non_str_action_before_any_change():
    _guard.configure(True, True, "warn")
    for bad in (None, b"warn", 1):
        with pytest.raises(TypeError, match="Argument 'action' has incorrect type"):
            _guard.configure(False, False, bad)
    assert (_guard._enabled, _guard._server_check, _guard._action) == (True, True, "warn")


def test_disabled_guard_returns_none():
    assert _guard.check_prompt(SSN_PROMPT) is None
    assert _guard.check_prompt([{"content": [{"type": "text", "text": 5}]}]) is None  # not even extracted


def test_blank_prompt_returns_none():
    _guard.configure(True)
    assert _guard.check_prompt([]) is None
    assert _guard.check_prompt([{"content": " \n\t\u3000"}], system="\u2003") is None
    assert _guard.check_prompt(["not a message"]) is None


def test_clean_prompt_allows():
    _guard.configure(True)
    result = _guard.check_prompt([{"role": "user", "content": "What is the capital of France?"}], "gpt-4o")
    assert result == PromptGuardResult(passed=True, action="allow", violations=[], source="local")
    assert result._redacted_system is None


def test_warn_action_logs_and_passes(caplog):
    _guard.configure(True, action="warn")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    result = _guard.check_prompt(SSN_PROMPT)
    assert (result.passed, result.action, result.violations, result.source) == (
        True, "warn", ["PII detected: ssn"], "local")
    assert result.redacted_messages is None and result._redacted_system is None
    [record] = guard_records(caplog)
    assert record.levelno == logging.WARNING
    assert (record.msg, record.args) == ("Prompt guard violations (warn mode): %s", ("PII detected: ssn",))
    caplog.clear()
    _guard.check_prompt([{"content": "123-45-6789 jailbreak"}])
    assert guard_records(caplog)[0].args == ("PII detected: ssn; Prompt injection pattern: 'jailbreak'",)


def test_block_action():
    _guard.configure(True)
    result = _guard.check_prompt(SSN_PROMPT, "m", "system: password=x")
    assert (result.passed, result.action, result.source) == (False, "block", "local")
    assert result.violations == ["PII detected: ssn", "Credential detected: password"]
    assert result.redacted_messages is None and result._redacted_system is None


def test_redact_action():
    _guard.configure(True, action="redact")
    msgs = [{"role": "user", "content": "my ssn is 123-45-6789"},
            {"role": "user", "content": [{"type": "text", "text": "AKIAABCDEFGHIJKLMNOP"}, {"type": "image"}]}]
    result = _guard.check_prompt(msgs)
    assert (result.passed, result.action) == (False, "redact")
    assert result.redacted_messages == [
        {"role": "user", "content": "my ssn is ##SSN##"},
        {"role": "user", "content": [{"type": "text", "text": "##AWS_KEY##"}, {"type": "image"}]}]
    assert result._redacted_system == ""
    assert msgs[0]["content"] == "my ssn is 123-45-6789"
    with_system = _guard.check_prompt(msgs, system="reach me at me@example.com")
    assert with_system._redacted_system == "reach me at ##EMAIL##"


def test_str_subclass_content_under_redact():
    class Text(str):
        pass

    _guard.configure(True, action="redact")
    result = _guard.check_prompt([{"role": "user", "content": Text("ssn 123-45-6789")}])
    assert result.redacted_messages == [{"role": "user", "content": "ssn ##SSN##"}]


def test_errors_from_extraction_propagate():
    _guard.configure(True)
    with pytest.raises(TypeError, match="expected str instance, int found"):
        _guard.check_prompt([{"content": [{"type": "text", "text": 5}]}])


class Verdict:
    def __init__(self, violations):
        self.violations = violations


@pytest.mark.parametrize("count, message", [
    (0, "Prompt blocked by guard: "),
    (5, "Prompt blocked by guard: v0; v1; v2; v3; v4"),
    (7, "Prompt blocked by guard: v0; v1; v2; v3; v4 (+2 more)"),
])
def test_prompt_guard_error_message(count, message):
    result = PromptGuardResult(passed=False, action="block", violations=[f"v{i}" for i in range(count)])
    err = _guard.PromptGuardError(result)
    assert str(err) == message and err.args == (message,)
    assert err.result is result
    assert _guard.PromptGuardError(result=result).result is result


def test_prompt_guard_error_class():
    cls = _guard.PromptGuardError
    assert cls.__bases__ == (Exception,) and type(cls) is type
    assert cls.__module__ == "dravik_observe.instrumentors._guard" and cls.__qualname__ == "PromptGuardError"
    assert cls.__init__.__qualname__ == "PromptGuardError.__init__"
    with pytest.raises(cls) as info:
        raise cls(Verdict(("a", "b")))
    assert str(info.value) == "Prompt blocked by guard: a; b"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(AttributeError):
        cls(object())

    class Sub(cls):
        pass

    assert str(Sub(Verdict(["x"]))) == "Prompt blocked by guard: x"


def test_block_result_raises_as_the_instrumentor_would():
    _guard.configure(True)
    result = _guard.check_prompt(SSN_PROMPT)
    with pytest.raises(_guard.PromptGuardError, match="Prompt blocked by guard: PII detected: ssn$"):
        if not result.passed:
            raise _guard.PromptGuardError(result)


def test_rebinding_state_changes_the_next_call():
    _guard.configure(True)
    assert _guard.check_prompt(SSN_PROMPT).action == "block"
    _guard._action = "warn"
    assert _guard.check_prompt(SSN_PROMPT).passed is True
    _guard._enabled = 0
    assert _guard.check_prompt(SSN_PROMPT) is None
    _guard._enabled = "yes"
    assert _guard.check_prompt(SSN_PROMPT).action == "warn"


def test_rebinding_a_table_entry_changes_detection_and_redaction():
    import re

    _guard.configure(True, action="redact")
    _guard._PII_PATTERNS["ssn"] = re.compile(r"\bZorvan\b")
    result = _guard.check_prompt([{"content": "Zorvan 123-45-6789"}])
    assert result.violations == ["PII detected: ssn"]
    assert result.redacted_messages == [{"content": "##SSN## 123-45-6789"}]
    _guard._INJECTION_PATTERNS = [re.compile("zor(van)")]
    assert _guard._detect_injection("zorvan") == ["Prompt injection pattern: 'zorvan'"]
    _guard._CREDENTIAL_PATTERNS = {"token": re.compile("tok-[0-9]+")}
    assert _guard._redact_text("tok-42") == "##TOKEN##"


def test_rebinding_a_helper_changes_the_next_call():
    _guard.configure(True, action="redact")
    seen = []

    def detect_pii(text):
        seen.append(text)
        return ["PII detected: custom"]

    _guard._detect_pii = detect_pii
    _guard._redact_text = lambda text: text.upper()
    _guard._extract_text = lambda messages, system="": "replaced text"
    result = _guard.check_prompt([{"content": "quiet"}], "m", "sys")
    assert seen == ["replaced text"]
    assert result.violations == ["PII detected: custom"]
    assert result.redacted_messages == [{"content": "QUIET"}] and result._redacted_system == "SYS"


def test_rebound_helper_results_keep_their_checks():
    _guard.configure(True)
    _guard._extract_text = lambda messages, system="": 5
    with pytest.raises(AttributeError):
        _guard.check_prompt([])  # 5 has no strip()
    _guard._extract_text = lambda messages, system="": "x"
    _guard._detect_pii = lambda text: ("PII detected: t",)
    with pytest.raises(TypeError):  # tuple + list, as in Python
        _guard.check_prompt([])


def test_concurrent_checks():
    _guard.configure(True, action="redact")
    errors = []

    def worker(i):
        try:
            for _ in range(200):
                r = _guard.check_prompt([{"content": f"n{i} 123-45-6789"}])
                assert r.redacted_messages == [{"content": f"n{i} ##SSN##"}]
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_no_objects_leak_on_the_hot_paths():
    _guard.configure(True, action="redact")
    msgs = [{"role": "user", "content": [{"type": "text", "text": "ssn 123-45-6789 jailbreak"}]}]

    def run():
        _guard.check_prompt(msgs, "m", "pwd: x")
        _guard._ml_substitutions("Ada met Bob", "<P> met <Q>")
        try:
            _guard.check_prompt([{"content": [{"type": "text", "text": 1}]}])
        except TypeError:
            pass
        try:
            _guard.PromptGuardError(object())
        except AttributeError:
            pass

    for _ in range(50):
        run()
    gc.collect()
    before = len(gc.get_objects())
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(500):
            run()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert len(gc.get_objects()) - before < 50
    assert grown < 16 * 1024  # one leaked small object per call is about 30 KB here


def test_pickled_error_keeps_its_message_only():
    err = _guard.PromptGuardError(Verdict(["a"]))
    # Exceptions pickle their args; the message is all that travels.
    with pytest.raises(AttributeError):
        pickle.loads(pickle.dumps(err))


class TestResultTypeImportedAtTheCall:
    """check_prompt imports PromptGuardResult from the host when it builds a result, like `from ... import`."""

    @pytest.fixture(autouse=True)
    def _enabled(self, monkeypatch):
        monkeypatch.setattr(_guard, "_enabled", True)
        monkeypatch.setattr(_guard, "_action", "block")

    def test_module_not_loaded_is_imported(self, monkeypatch):
        import dravik_observe
        import dravik_observe.types as host_types

        monkeypatch.delitem(sys.modules, "dravik_observe.types")
        monkeypatch.delattr(dravik_observe, "types")
        result = _guard.check_prompt(SSN_PROMPT)
        assert type(result).__name__ == "PromptGuardResult" and result.action == "block"
        assert type(result) is not host_types.PromptGuardResult
        assert type(result) is sys.modules["dravik_observe.types"].PromptGuardResult

    def test_name_missing_from_the_module(self, monkeypatch):
        import dravik_observe.types as host_types

        monkeypatch.delattr(host_types, "PromptGuardResult")
        with pytest.raises(ImportError, match="cannot import name 'PromptGuardResult' from 'dravik_observe.types'"):
            _guard.check_prompt(SSN_PROMPT)

    def test_name_found_as_a_loaded_submodule(self, monkeypatch):
        import dravik_observe.types as host_types

        class Result:
            def __init__(self, **kwargs):
                self.__dict__.update(kwargs)

        monkeypatch.delattr(host_types, "PromptGuardResult")
        monkeypatch.setitem(sys.modules, "dravik_observe.types.PromptGuardResult", Result)
        result = _guard.check_prompt(SSN_PROMPT)
        assert type(result) is Result and result.action == "block"
