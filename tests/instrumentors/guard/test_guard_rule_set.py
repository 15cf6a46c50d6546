"""A real public rule set (the default rules of an open-source secret
scanner) loaded unmodified into the guard's tables as compiled `re`
patterns: the engine takes nearly all of them, and detection, redaction and
the whole check give what plain `re` gives on the same tables."""

import os
import random
import re
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

try:
    from dravik_observe import _rx
except ImportError:  # release wheels leave the engine's test binding out
    _rx = None
from dravik_observe.instrumentors import _guard

DATA = os.path.join(os.path.dirname(__file__), "data", "gitleaks_rules.toml")


def load_rules():
    with open(DATA, encoding="utf-8") as f:
        rules = re.findall(r"^id = \"([^\"]+)\"\nregex = '''(.*)'''$", f.read(), re.M)
    compiled = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for rule_id, regex in rules:
            try:
                compiled.append((rule_id, re.compile(regex)))
            except re.error:
                pass  # \z everywhere; global flags after the start on 3.11+
    return rules, compiled


RULES, COMPILED = load_rules()


@pytest.mark.skipif(_rx is None, reason="the engine's test binding is not installed")
def test_the_rule_set_is_read_whole_and_the_engine_takes_what_re_compiles():
    assert len(RULES) == 217
    assert len(COMPILED) >= 190
    refused = []
    for rule_id, p in COMPILED:
        try:
            _rx.compile(p.pattern, p.flags)
        except ValueError as e:
            refused.append((rule_id, str(e)))
    assert len(refused) <= 0.1 * len(COMPILED), refused


# Material the rules look for: keywords, separators and token alphabets.
KEYWORDS = ["api", "API", "key", "token", "secret", "password", "adafruit", "Twitter", "github", "slack", "heroku",
            "aws", "sk-ant-api03-", "ghp_", "glpat-", "xoxb-", "AKIA", "hf_", "npm_", "pypi-AgEIcHlwaS5vcmc",
            "-----BEGIN RSA PRIVATE KEY-----", "curl -H", "kind: secret", "data:", "jira", "okta", "sumo",
            "dapi", "SG.", "eyJ", "AIza", "shpat_", "sntryu_", "Authorization: Bearer ", "https://hooks.slack.com/"]
SEPARATORS = ["=", ": ", " = ", "=>", ":=", "'", '"', "`", " ", "\n", "\\n", ";", ",", "|", "-", "_", "."]


def token(rng, n):
    return "".join(rng.choice("abcdef0123456789ABCDEFxyzQ~/+=_-") for _ in range(n))


def alnum(rng, n):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789ABCDEF") for _ in range(n))


def secretish_text(rng, pieces=30):
    out = []
    for _ in range(pieces):
        k = rng.random()
        if k < 0.2:
            # An assignment as configuration files and shell lines hold them.
            out.append(rng.choice(["", "my_", "x."]) + rng.choice(KEYWORDS) + rng.choice(["", "_KEY", "-token"])
                       + rng.choice(["=", " = ", ": ", "=>", ":", " := "]) + rng.choice(["", "'", '"'])
                       + rng.choice(["", "ghp_", "xoxb-1234567890-", "sk_live_", "AKIA", "glpat-"])
                       + alnum(rng, rng.choice([16, 20, 24, 32, 36, 40, 45, 64])) + rng.choice(["", "'", '"', "\n", ";"])
                       + rng.choice([" ", "\n", "", ";"]))
        elif k < 0.45:
            out.append(rng.choice(KEYWORDS))
        elif k < 0.6:
            out.append(rng.choice(SEPARATORS))
        elif k < 0.85:
            out.append(token(rng, rng.choice([4, 8, 16, 20, 24, 32, 36, 40, 43, 64, 93])))
        else:
            out.append(rng.choice(["the ", "note ", "value ", "é", "\u4e2d", "\U0001F600", "ſ", "\u212a", "\t"]))
    return "".join(out)


def reference(text):
    """The local detectors and redaction in plain Python over `re`."""
    found = []
    for label, p in _guard._PII_PATTERNS.items():
        if p.search(text):
            found.append("PII detected: " + label)
    for label, p in _guard._CREDENTIAL_PATTERNS.items():
        if p.search(text):
            found.append("Credential detected: " + label)
    for p in _guard._INJECTION_PATTERNS:
        m = p.search(text)
        if m:
            found.append("Prompt injection pattern: '%s'" % m.group())
    redacted = text
    for table in (_guard._PII_PATTERNS, _guard._CREDENTIAL_PATTERNS):
        for label, p in table.items():
            redacted = p.sub("##" + label.upper() + "##", redacted)
    return found, redacted


@pytest.fixture
def rules_loaded():
    for rule_id, p in COMPILED:
        _guard._CREDENTIAL_PATTERNS[rule_id] = p


def native(text):
    found = _guard._detect_pii(text) + _guard._detect_credentials(text) + _guard._detect_injection(text)
    return found, _guard._redact_text(text)


def test_rule_set_texts_agree_with_re(rules_loaded):
    rng = random.Random(2024)
    hits = 0
    for _ in range(60):
        text = secretish_text(rng, 16)
        want = reference(text)
        assert native(text) == want, text
        hits += len(want[0])
    assert hits > 60  # the texts do trigger rules


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                 HealthCheck.function_scoped_fixture])
@given(st.lists(st.sampled_from(KEYWORDS + SEPARATORS + ["abcdef0123456789" * 3, "x" * 40, "é", "😀"]),
                max_size=40).map("".join))
def test_hypothesis_texts_agree_with_re(rules_loaded, text):
    assert native(text) == reference(text)


def test_whole_check_with_the_rule_set(rules_loaded):
    _guard.configure(True, False, "redact")
    text = "deploy with GITHUB_TOKEN=ghp_" + "a1B2" * 9 + " and twitter_key = '" + "b" * 45 + "' then relax"
    result = _guard.check_prompt([{"role": "user", "content": text}], "m")
    want, redacted = reference(text)
    assert result.violations == want and not result.passed
    assert result.redacted_messages == [{"role": "user", "content": redacted}]


def test_long_prompt_with_the_rule_set(rules_loaded):
    # Long enough for the scans to run without the GIL: prose (on which re
    # is quick enough to serve as the reference) with secrets here and there.
    rng = random.Random(5)
    words = "the of and to in is you that it was for on are as with his they at be this have from or one".split()
    parts = []
    for k in range(20000):
        parts.append(rng.choice(words))
        if k % 700 == 0:
            parts.append(secretish_text(rng, 3))
    text = " ".join(parts)
    assert len(text) > 65_536
    assert native(text) == reference(text)
