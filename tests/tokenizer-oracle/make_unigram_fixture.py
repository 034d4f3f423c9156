#!/usr/bin/python3
"""Regenerates tests/fixtures/tokenizer/unigram_precompiled.json.

A small Unigram tokenizer trained by SentencePiece itself (Debian's `sentencepiece` package,
`spm_train`) and converted to tokenizer.json the way T5-family models are published: a
Precompiled normaliser holding SentencePiece's compiled character map, Metaspace, and a
template that appends "</s>". The character map comes from a short rule table below rather
than the built-in nmt_nfkc rules, so the fixture stays small while still exercising
multi-character sources, expansions and deletions.

Run once by a developer when the fixture must change; the tests only read its output.
"""
import base64
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fixtures" / "tokenizer" / "unigram_precompiled.json"

# (source code points, target code points); an empty target deletes the source.
RULES = [
    *[([0xFF21 + i], [0x41 + i]) for i in range(26)],  # fullwidth A-Z
    *[([0xFF41 + i], [0x61 + i]) for i in range(26)],  # fullwidth a-z
    *[([0xFF10 + i], [0x30 + i]) for i in range(10)],  # fullwidth digits
    ([0xFB01], [0x66, 0x69]),  # ligature fi
    ([0xFB02], [0x66, 0x6C]),  # ligature fl
    ([0x2460], [0x31]),  # circled one
    ([0x2461], [0x32]),
    ([0x2026], [0x2E, 0x2E, 0x2E]),  # ellipsis
    ([0x3000], [0x20]),  # ideographic space
    ([0x00A0], [0x20]),  # no-break space
    ([0x2003], [0x20]),  # em space
    ([0x0009], [0x20]),  # tab
    ([0x000A], [0x20]),  # line feed
    ([0x212B], [0x00C5]),  # angstrom sign
    ([0x0041, 0x030A], [0x00C5]),  # A + combining ring
    ([0x0065, 0x0301], [0x00E9]),  # e + combining acute
    ([0xFF76], [0x30AB]),  # halfwidth ka
    ([0xFF76, 0xFF9E], [0x30AC]),  # halfwidth ka + voiced mark
    ([0x00AD], []),  # soft hyphen
    ([0x200B], []),  # zero width space
    ([0x2019], [0x27]),  # right single quotation mark
    ([0x201C], [0x22]),
    ([0x201D], [0x22]),
]

WORDS = """
a photo of the cat dog red blue green car house tree river mountain sunset beach city night
street people person woman man child children running walking sitting playing with on in at
under over near small big large old new beautiful quiet busy bright dark white black yellow
flower garden park bridge boat train station market coffee table chair window door book
caf\u00e9 na\u00efve cr\u00e8me br\u00fbl\u00e9e fa\u00e7ade r\u00e9sum\u00e9 \u00e9cole \u00fcber stra\u00dfe
\u00c5ngstr\u00f6m s\u00e3o paulo dvo\u0159\u00e1k
\u4e00\u53ea \u5c0f\u72d7 \u8349\u5730 \u5954\u8dd1 \u7ea2\u8272 \u6c7d\u8f66 \u82f9\u679c
\u6771\u4eac \u30bf\u30ef\u30fc \u591c\u666f \u30ab\u30e1\u30e9 \u30ac\u30e9\u30b9
2023 100 3.14 42 7
""".split()


def corpus_lines():
    # A fixed pseudo-random walk over the words, so every run trains on the same text.
    state = 12345
    lines = []
    for _ in range(3000):
        length = 3 + state % 9
        words = []
        for _ in range(length):
            state = (state * 1103515245 + 12345) % (1 << 31)
            words.append(WORDS[state % len(WORDS)])
        lines.append(" ".join(words))
    return lines


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def fields(data):
    """Yields (field number, wire type, value) of one protobuf message."""
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = read_varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"unexpected wire type {wire}")
        yield number, wire, value


def read_model(path):
    import struct
    data = pathlib.Path(path).read_bytes()
    pieces, charsmap, byte_fallback = [], b"", False
    for number, _, value in fields(data):
        if number == 1:  # SentencePiece
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 2:  # TrainerSpec
            for n, _, v in fields(value):
                if n == 35:
                    byte_fallback = bool(v)
        elif number == 3:  # NormalizerSpec
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    return pieces, charsmap, byte_fallback


def main():
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write("\n".join(corpus_lines()) + "\n")
        rules = os.path.join(tmp, "rules.tsv")
        with open(rules, "w", encoding="utf-8") as f:
            for source, target in RULES:
                f.write(" ".join(f"{c:04X}" for c in source) + "\t"
                        + " ".join(f"{c:04X}" for c in target) + "\n")
        prefix = os.path.join(tmp, "m")
        subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}",
                        "--model_type=unigram", "--vocab_size=420", "--character_coverage=1.0",
                        "--byte_fallback=true", "--pad_id=3", f"--normalization_rule_tsv={rules}",
                        "--num_threads=1", "--minloglevel=2"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pieces, charsmap, byte_fallback = read_model(prefix + ".model")

    if not charsmap:
        sys.exit("the trained model holds no precompiled character map")
    unk_id = next(i for i, p in enumerate(pieces) if p[2] == 2)
    # Unknown (2) and control (3) pieces are the special tokens of the published files.
    added = [{"id": i, "content": p[0], "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, p in enumerate(pieces) if p[2] in (2, 3)]
    eos = next(i for i, p in enumerate(pieces) if p[0] == "</s>")
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 1}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [eos], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": unk_id,
                  "vocab": [[p[0], round(p[1], 6)] for p in pieces],
                  "byte_fallback": byte_fallback},
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(tokenizer, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    print(f"wrote {OUT} ({len(pieces)} pieces, character map {len(charsmap)} bytes)")


if __name__ == "__main__":
    main()
