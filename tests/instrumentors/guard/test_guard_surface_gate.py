"""The "llm.before" surface gate with the host's policy evaluator and run context."""

import json
import logging
import sys
import types

import pytest

from dravik_observe import DravikContext
from dravik_observe.decisions import surface_gate
from dravik_observe.instrumentors import _guard
from dravik_observe.instrumentors._context_var import _current_context

MSGS = [{"role": "user", "content": "my ssn is 123-45-6789, card please"}]


@pytest.fixture
def gate_on(monkeypatch):
    monkeypatch.delenv("DRAVIK_SURFACE_GATE", raising=False)


def block_policy(reason="no ssn"):
    surface_gate.set_policy([{"name": "r", "surface": "llm.before", "action": "block", "contains": "ssn",
                              "reason": reason}])


@pytest.mark.parametrize("value", ["0", "false", "no", "off", " OFF ", "False", "\tNo\n"])
def test_env_var_switches_the_gate_off(monkeypatch, value):
    block_policy()
    monkeypatch.setenv("DRAVIK_SURFACE_GATE", value)
    assert _guard._surface_gate_llm_before(MSGS, "m", "") is None


@pytest.mark.parametrize("value", [None, "", "1", "yes", "on", "disabled"])
def test_other_values_leave_the_gate_on(monkeypatch, value):
    block_policy()
    if value is None:
        monkeypatch.delenv("DRAVIK_SURFACE_GATE", raising=False)
    else:
        monkeypatch.setenv("DRAVIK_SURFACE_GATE", value)
    assert _guard._surface_gate_llm_before(MSGS, "m", "").action == "block"


def test_block_marks_the_run_and_runs_with_the_guard_disabled(gate_on):
    block_policy(reason="")
    with DravikContext("gate-test") as run:
        result = _guard.check_prompt(MSGS, "gpt-4o")
    assert (result.passed, result.action, result.source) == (False, "block", "policy")
    assert result.violations == ["blocked by governance policy"]
    assert run._governance_blocked is True and run._governance_reason == "blocked by governance policy"
    assert run.to_payload()["governance"] == {"blocked": True, "reason": "blocked by governance policy"}
    with pytest.raises(_guard.PromptGuardError, match="Prompt blocked by guard: blocked by governance policy"):
        raise _guard.PromptGuardError(result)


def test_block_without_a_run(gate_on):
    block_policy()
    assert _current_context.get() is None
    result = _guard.check_prompt(MSGS)
    assert result.violations == ["no ssn"]


def test_payload_sent_to_the_evaluator(gate_on, monkeypatch):
    seen = []
    real = surface_gate.gate_surface

    def recording(surface, payload):
        seen.append((surface, payload))
        return real(surface, payload)

    monkeypatch.setattr(surface_gate, "gate_surface", recording)
    assert _guard.check_prompt([{"content": [{"type": "text", "text": "hi"}]}], "gpt-4o", "sys") is None
    assert seen == [("llm.before", {"model": "gpt-4o", "text": "sys\nhi"})]


def test_warn_outcome(gate_on, caplog):
    surface_gate.set_policy([{"action": "warn", "model": "gpt-3.5*", "reason": "deprecated model"}])
    caplog.set_level(logging.WARNING)
    assert _guard._surface_gate_llm_before(MSGS, "gpt-3.5-turbo", "") is None
    [outcome] = surface_gate.recent_warnings
    assert (outcome.surface, outcome.reason) == ("llm.before", "deprecated model")
    assert _guard._surface_gate_llm_before(MSGS, "gpt-4o", "") is None
    assert len(surface_gate.recent_warnings) == 1


def test_warn_outcome_with_empty_surface_is_labelled(gate_on, monkeypatch):
    outcome = surface_gate.SurfaceOutcome(surface="", action="warn", reason="r")
    monkeypatch.setattr(surface_gate, "gate_surface", lambda surface, payload: outcome)
    assert _guard._surface_gate_llm_before(MSGS, "m", "") is None
    assert list(surface_gate.recent_warnings) == [outcome] and outcome.surface == "llm.before"
    bare = types.SimpleNamespace(is_block=False, action="warn")  # no surface attribute at all
    monkeypatch.setattr(surface_gate, "gate_surface", lambda surface, payload: bare)
    assert _guard._surface_gate_llm_before(MSGS, "m", "") is None
    assert bare.surface == "llm.before"


def test_redact_outcome(gate_on):
    surface_gate.set_policy([{"action": "redact", "pattern": r"\d{3}-\d{2}", "reason": "PII policy"}])
    result = _guard.check_prompt(MSGS, "m")
    assert (result.passed, result.action, result.source) == (True, "redact", "policy")
    assert result.violations == ["PII policy"]
    assert result.redacted_messages == [{"role": "user", "content": "my ssn is ##SSN##, card please"}]
    assert result._redacted_system == ""
    surface_gate.set_policy([{"action": "redact"}])
    result = _guard.check_prompt(MSGS, "m", "key: AKIAABCDEFGHIJKLMNOP")
    assert result.violations == ["redacted by policy"] and result._redacted_system == "key: ##AWS_KEY##"


def test_redact_outcome_with_str_subclass_content(gate_on):
    class Text(str):
        pass

    surface_gate.set_policy([{"action": "redact"}])
    result = _guard.check_prompt([{"content": Text("ssn 123-45-6789")}])
    assert result.action == "redact" and result.redacted_messages == [{"content": "ssn ##SSN##"}]


def test_allow_outcome_goes_on_to_the_guard(gate_on):
    surface_gate.set_policy([{"action": "allow"}])
    _guard.configure(True)
    assert _guard.check_prompt(MSGS).source == "local"


def test_policy_file(gate_on, monkeypatch, tmp_path):
    path = tmp_path / "policy.json"
    path.write_text(json.dumps({"rules": [{"action": "block", "pattern": "sk-[A-Za-z0-9]{20,}",
                                           "reason": "API key in prompt"}]}))
    monkeypatch.setenv("DRAVIK_POLICY_FILE", str(path))
    assert _guard.check_prompt([{"content": "use sk-" + "a" * 24}]).violations == ["API key in prompt"]
    assert _guard.check_prompt([{"content": "fine"}]) is None


@pytest.mark.parametrize("breakage", ["bad_file", "no_module", "odd_outcome", "raising_emit", "bad_redaction",
                                      "block_without_reason"])
def test_failures_degrade_to_allow(gate_on, monkeypatch, tmp_path, breakage):
    if breakage == "bad_file":
        path = tmp_path / "policy.json"
        path.write_text("{not json")
        monkeypatch.setenv("DRAVIK_POLICY_FILE", str(path))
    elif breakage == "no_module":
        monkeypatch.setitem(sys.modules, "dravik_observe.decisions.surface_gate", None)
    elif breakage == "odd_outcome":
        monkeypatch.setattr(surface_gate, "gate_surface", lambda surface, payload: object())
    elif breakage == "raising_emit":
        surface_gate.set_policy([{"action": "warn"}])
        monkeypatch.setattr(surface_gate, "emit_warn", lambda outcome: 1 / 0)
    elif breakage == "bad_redaction":
        surface_gate.set_policy([{"action": "redact"}])
        monkeypatch.setattr(_guard, "_redact_messages", lambda messages, system="": None)
    else:
        monkeypatch.setattr(surface_gate, "gate_surface",
                            lambda surface, payload: types.SimpleNamespace(is_block=True))
    assert _guard._surface_gate_llm_before(MSGS, "m", "") is None
    _guard.configure(True)
    assert _guard.check_prompt(MSGS).action == "block"
    assert _guard.check_prompt(MSGS).source == "local"


def test_non_string_text_block_under_redact_policy_allows(gate_on):
    surface_gate.set_policy([{"action": "redact"}])
    # Extraction fails on the int text block; the gate allows.
    assert _guard._surface_gate_llm_before([{"content": [{"type": "text", "text": 3}]}], "m", "") is None


def test_failure_marking_the_run_still_blocks(gate_on):
    block_policy()

    class Frozen:
        def __setattr__(self, name, value):
            raise AttributeError(name)

    token = _current_context.set(Frozen())
    try:
        assert _guard.check_prompt(MSGS).action == "block"
    finally:
        _current_context.reset(token)


def test_interrupts_are_not_swallowed(gate_on, monkeypatch):
    def interrupt(surface, payload):
        raise KeyboardInterrupt

    monkeypatch.setattr(surface_gate, "gate_surface", interrupt)
    with pytest.raises(KeyboardInterrupt):
        _guard.check_prompt(MSGS)
