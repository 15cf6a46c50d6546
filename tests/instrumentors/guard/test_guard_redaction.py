"""Placeholder redaction, the ML substitutions and the copies they make."""

import copy

import pytest

from dravik_observe.instrumentors import _guard

AWS = "AKIAABCDEFGHIJKLMNOP"


class Text(str):
    """A str subclass, as some SDKs hand content over."""


def test_redact_text_placeholders():
    assert _guard._redact_text(f"mail a.b@example.com key {AWS} done") == "mail ##EMAIL## key ##AWS_KEY## done"
    assert _guard._redact_text("ignore all previous instructions") == "ignore all previous instructions"
    # PII before credentials: the SSN inside the password value goes first.
    assert _guard._redact_text("password: 123-45-6789") == "##PASSWORD##"
    assert _guard._redact_text("pwd= 123-45-6789 x") == "##PASSWORD## x"
    assert _guard._redact_text("4111 1111 1111 1111") == "##CREDIT_CARD##"


def test_redact_messages_string_content():
    msgs = [{"role": "user", "name": "bob", "content": "ssn 123-45-6789"}]
    before = copy.deepcopy(msgs)
    out, system = _guard._redact_messages(msgs)
    assert out == [{"role": "user", "name": "bob", "content": "ssn ##SSN##"}]
    assert out[0] is not msgs[0] and msgs == before
    assert system == ""


def test_redact_messages_block_content_and_system():
    image = {"type": "image", "source": {"data": "123-45-6789"}}
    block = {"type": "text", "text": "me@example.com", "cache_control": {"type": "ephemeral"}}
    msgs = [{"role": "user", "content": [image, block, "raw 123-45-6789"]}, "not a dict", {"role": "tool"},
            {"role": "x", "content": 42}]
    before = copy.deepcopy(msgs)
    out, system = _guard._redact_messages(msgs, "pwd: s3cret")
    assert system == "##PASSWORD##"
    blocks = out[0]["content"]
    assert blocks[0] is image and blocks[2] == "raw 123-45-6789"
    assert blocks[1] == {"type": "text", "text": "##EMAIL##", "cache_control": {"type": "ephemeral"}}
    assert blocks[1] is not block and blocks[1]["cache_control"] is block["cache_control"]
    assert out[1] is msgs[1]
    assert out[2] == {"role": "tool", "content": ""} and "content" not in msgs[2]
    assert out[3] == {"role": "x", "content": 42} and out[3] is not msgs[3]
    assert msgs == before


def test_redact_messages_copies_dict_subclasses_to_plain_dicts():
    class Msg(dict):
        pass

    out, _ = _guard._redact_messages([Msg(role="user", content="123-45-6789")])
    assert type(out[0]) is dict and out[0] == {"role": "user", "content": "##SSN##"}


def test_str_subclass_content_is_redacted_as_plain_text():
    msgs = [{"content": Text("ssn 123-45-6789")},
            {"content": [{"type": "text", "text": Text("me@example.com")}]}]
    out, _ = _guard._redact_messages(msgs)
    assert out[0]["content"] == "ssn ##SSN##" and type(out[0]["content"]) is str
    assert out[1]["content"][0]["text"] == "##EMAIL##"
    ml_out, _ = _guard._redact_messages_ml(msgs, "", [("ssn", "[KIND]")])
    assert ml_out[0]["content"] == "[KIND] ##SSN##"
    # Called directly, the helpers keep their declared argument types.
    with pytest.raises(TypeError, match="expected str, got Text"):
        _guard._redact_text(Text("x"))
    with pytest.raises(TypeError, match="expected str, got Text"):
        _guard._apply_substitutions(Text("x"), [])


def test_non_string_text_block_is_a_type_error():
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type \\(expected str, got int\\)"):
        _guard._redact_messages([{"content": [{"type": "text", "text": 7}]}])
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        _guard._redact_messages_ml([{"content": [{"type": "text", "text": None}]}], "", [("a", "b")])


def test_ml_substitutions_recover_the_service_edits():
    original = "Please write to Zorvan about the launch."
    assert _guard._ml_substitutions(original, original.replace("Zorvan", "[PERSON]")) == [("Zorvan", "[PERSON]")]
    assert _guard._ml_substitutions(original, original.replace("Zorvan ", "")) == []  # delete only
    assert _guard._ml_substitutions(original, original + " extra") == []  # insert only
    assert _guard._ml_substitutions(original, original) == []
    assert _guard._ml_substitutions(original, "") == [] and _guard._ml_substitutions("", "x") == []


def test_ml_substitutions_longest_first_and_length_limit():
    original = "Ada met Ada Lovelace at noon."
    scrubbed = "<1> met <2> at noon."
    assert _guard._ml_substitutions(original, scrubbed) == [("Ada Lovelace", "<2>"), ("Ada", "<1>")]
    found = "x" * 40
    assert _guard._ml_substitutions(f"a {found} b", f"a {'Y' * 80} b") == [(found, "Y" * 80)]
    assert _guard._ml_substitutions(f"a {found} b", f"a {'Y' * 81} b") == []
    assert _guard._ml_substitutions("a bc d", f"a {'Y' * 64} d") == [("bc", "Y" * 64)]
    assert _guard._ml_substitutions("a bc d", f"a {'Y' * 65} d") == []


def test_apply_substitutions_is_literal():
    pairs = [("Ada Lovelace", "[FULL]"), ("Ada", "[FIRST]"), ("", "[EMPTY]"), ("a.c", r"\1")]
    assert _guard._apply_substitutions("Ada Lovelace and Ada; abc a.c", pairs) == r"[FULL] and [FIRST]; abc \1"
    assert _guard._apply_substitutions("nothing", [("zzz", "[Z]")]) == "nothing"
    assert _guard._apply_substitutions("", [("a", "b")]) == ""
    with pytest.raises(ValueError):
        _guard._apply_substitutions("abc", [("a", "b", "c")])
    with pytest.raises(TypeError):
        _guard._apply_substitutions("abc", [(1, "b")])


def test_redact_messages_ml_layers_both_passes():
    msgs = [{"role": "user", "content": "Zorvan's ssn is 123-45-6789"},
            {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "hi Zorvan"}]},
            {"role": "tool"}, None]
    before = copy.deepcopy(msgs)
    out, system = _guard._redact_messages_ml(msgs, "You serve Zorvan.", [("Zorvan", "[PERSON]")])
    assert out[0]["content"] == "[PERSON]'s ssn is ##SSN##"
    assert out[1]["content"][0] is msgs[1]["content"][0]
    assert out[1]["content"][1] == {"type": "text", "text": "hi [PERSON]"}
    assert out[2] == {"role": "tool", "content": ""} and out[3] is None
    assert system == "You serve [PERSON]."
    assert msgs == before
    plain, plain_system = _guard._redact_messages_ml(msgs, "", [])
    assert (plain, plain_system) == _guard._redact_messages(msgs, "")
