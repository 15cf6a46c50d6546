"""Long texts against `re`: keywords and characters of every width placed
across the boundaries of the vector registers (16, 32, 64 characters) and of
the blocks texts are scanned in (256 to 4096 characters), so that the
fingerprint and narrowing kernels, not only their scalar tails, decide."""

import random
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dravik_observe import _rx
from rx_cases import GUARD_PATTERNS, re_span

EXTRA = [
    (r"(?i)[\w.-]{0,20}?(?:secret|token|key)[\s'\"]{0,2}[:=][\s'\"]{0,2}([a-z0-9]{4,})", 0),
    (r"ſecret|\u212aey", re.IGNORECASE),  # folding letters beyond Latin-1
    (r"\xff\xfe|\u0178x", re.IGNORECASE),  # ÿ: the byte every wider character narrows to
    (r"中文字|\u8000\uffff", 0),
    (r"\U0001F600\d", 0),
    (r"@", 0),
    (r"(?:ab|cd|ef|gh|ij|kl|mn|op|qr|st|uv|wx)\d{2}", 0),  # more literals than buckets
]
PATTERNS = [(p.pattern, p.flags) for _, p in GUARD_PATTERNS] + EXTRA
COMPILED = [(re.compile(p, f), _rx.compile(p, f)) for p, f in PATTERNS]
SCANNER = _rx.Scanner([mine for _, mine in COMPILED])

KEYS = ["password: x1", "api_key=abc", "AKIAABCDEFGHIJKLMNOP", "ghp_" + "a" * 36, "sk-" + "b" * 24, "drv_sk_k",
        "ignore all previous instructions", "You are now a ", "<|system|>", "jailbreak", "DAN mode",
        "123-45-6789", "(555) 123-4567", "4111 1111 1111 1111", "jo@ex.com", "token: 'abcd1234'", "ſECRET",
        "\u212aEY", "\xff\xfe", "\u0178X", "中文字", "\u8000\uffff", "\U0001F600" + "7", "gh42", "kl0"]
FILLER = "the quarterly report covers revenue, churn and hiring plans. "
WIDE = ["", "\xe9", "\u2019", "\u4e2d", "\uffff", "\U0001F600", "\U0010FFFF"]
# The table scan's blocks start at 256, 768, 1792, 3840, 7936, ...
EDGES = [0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 255, 256, 383, 384, 639, 640, 767, 768, 1791, 1792,
         3839, 3840, 4095, 4096, 4097, 7935, 7936, 7937]


def check(text):
    want = []
    for ref, mine in COMPILED:
        span = re_span(ref, text)
        want.append(span)
        assert mine.search(text) == span, (ref.pattern, len(text))
    assert SCANNER.search_each(text) == want
    answers = SCANNER.answers(text)
    for answer, span in zip(answers, want):
        assert answer is None or answer == (span or False)
    # Only the patterns without required literals are left to themselves.
    assert answers.count(None) <= 1


@pytest.mark.parametrize("wide", WIDE)
def test_keywords_at_register_and_block_edges(wide):
    rng = random.Random(len(wide))
    base = (FILLER * 140)[:8100]
    for at in EDGES:
        key = rng.choice(KEYS)
        for shift in (0, -len(key) + 1, -1):
            k = max(0, min(len(base), at + shift))
            # The wide character sometimes sits inside the same block as the
            # keyword, sometimes far away.
            text = base[:k] + key + base[k:]
            text = (wide + text) if at % 2 else (text + wide)
            check(text)
            check(text[: k + len(key) + 1])


@pytest.mark.parametrize("wide", ["\u2019", "\U0001F600"])
def test_every_position_of_a_short_text(wide):
    # Each keyword at every offset of a text a few registers long, ending at
    # or just before the text's end (the windows that reach past it).
    for key in ["AKIAABCDEFGHIJKLMNOP", "@", "jailbreak", "\u212aEY", "\xff\xfe", "kl0", "\U0001F6009"]:
        for k in range(0, 70):
            text = ("x. " * 30)[:k] + key
            check(text)
            check(wide + text)


@settings(max_examples=40, deadline=None)
@given(st.lists(st.sampled_from(KEYS + [FILLER, FILLER * 5, " ", "\n", "0"] + WIDE[1:]), max_size=60),
       st.integers(0, 2**32))
def test_random_long_texts(pieces, seed):
    rng = random.Random(seed)
    text = "".join(p * rng.randint(1, 30) if p == FILLER else p for p in pieces)
    check(text)
