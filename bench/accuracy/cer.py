"""Character error rate of a transcript against a reference, the one definition every accuracy
figure uses, both sides normalised the same way.

Normalisation: NFKC (full-width digits and letters become ASCII, half-width kana become
full-width), then every character whose Unicode category starts with P (punctuation), S
(symbols) or Z (separators) is dropped, and so is white space (tabs and line feeds are
category Cc, not Z). Nothing else changes: kanji against kana, digits against kanji
numerals, "%" against "パーセント" all count as errors.

CER = Levenshtein distance over characters (insertions, deletions and substitutions, each 1)
divided by the normalised reference's length.

Standard library only, so that the repository's tests can run the self-test with any
python3: `python3 cer.py --self-test`; `python3 cer.py REF HYP` prints one CER.
"""

import sys
import unicodedata

__all__ = ["normalize", "edit_distance", "cer"]


def normalize(text: str) -> str:
    text = unicodedata.normalize("NFKC", text)
    return "".join(c for c in text if not c.isspace() and unicodedata.category(c)[0] not in "PSZ")


def edit_distance(a: str, b: str) -> int:
    """Levenshtein distance over code points, in O(len(a) * len(b)) time and O(len(b)) memory."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def cer(reference: str, hypothesis: str) -> float:
    ref, hyp = normalize(reference), normalize(hypothesis)
    if not ref:
        raise ValueError("the reference is empty after normalisation: no CER can be computed")
    return edit_distance(ref, hyp) / len(ref)


def _self_test() -> int:
    failures = []
    checked = 0

    def check(what, got, want):
        nonlocal checked
        checked += 1
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    for text, want in [
        ("それでは、始めます。", "それでは始めます"),            # Japanese punctuation (Po)
        ("「資料」・（案）【重要】", "資料案重要"),              # brackets (Ps/Pe), middle dot
        ("１２００万円", "1200万円"),                            # full-width digits via NFKC
        ("ｶﾞｲﾖｰ", "ガイヨー"),                                  # half-width kana, voiced mark joined
        ("15%、$3 + 2 = 5", "15325"),                           # symbols Sm/Sc/So and %
        ("一\u3000二 三\t四\n五\u00a0六", "一二三四五六"),       # ideographic, no-break, tab, LF
        ("ー〜~", "ー"),                                          # ー is Lm (kept), 〜 Pd, ~ Sm
        ("Ｈｅｌｌｏ, World!", "HelloWorld"),                    # case is kept
        ("", ""),
    ]:
        check(f"normalize({text!r})", normalize(text), want)

    for a, b, want in [
        ("", "", 0), ("abc", "", 3), ("", "abc", 3), ("kitten", "sitting", 3),
        ("会議を始めます", "会議お始めます", 1), ("abcd", "acbd", 2), ("東京", "京東", 2),
        ("𠮷野家", "吉野家", 1),                                  # a non-BMP character is one character
    ]:
        check(f"edit_distance({a!r}, {b!r})", edit_distance(a, b), want)
        check(f"edit_distance({b!r}, {a!r})", edit_distance(b, a), want)

    # Punctuation and spaces on either side cost nothing; what is left is counted per character
    # of the normalised reference, and a hypothesis can cost more than the reference is long.
    check("cer punctuation only", cer("始めます。", "始め ます、"), 0.0)
    check("cer one of four", cer("１２３４", "1234!5"), 0.25)
    check("cer above one", cer("あい", "かきくけ"), 2.0)
    check("cer empty hypothesis", cer("あいう。", ""), 1.0)
    checked += 1
    try:
        cer("、。 ", "x")
        failures.append("cer with an empty reference did not fail")
    except ValueError:
        pass

    for f in failures:
        print("FAIL", f)
    print(f"cer.py self-test: {checked - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(_self_test())
    if len(sys.argv) == 3:
        print(f"{cer(sys.argv[1], sys.argv[2]):.4f}")
        sys.exit(0)
    print("usage: cer.py --self-test | cer.py REFERENCE HYPOTHESIS", file=sys.stderr)
    sys.exit(2)
