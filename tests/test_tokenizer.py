"""GGUF tokenizers: byte-level BPE (kind gpt2, split as the file's pre-tokenizer says) and SentencePiece
BPE (kind llama), each written as a tiny GGUF file and compared with transformers' conversion of the
same file; the real SmolLM2 file; the kinds and pre-tokenizers refused; chat templates.
"""

import re

import gguf
import pytest

import tiny_models as tm
from zeb_trellis.models.gguf_file import read_gguf
from zeb_trellis.models.texts import LICENCE
from zeb_trellis.models.tokenizer import GENERIC_CHAT_TEMPLATE, Tokenizer, merges_from_scores

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
# Merges that make the word splits show: digit runs, contractions in capitals, runs of spaces and
# newlines, a camel-case join, "é" as its two byte symbols.
BYTE_MERGES = ["Ġ t", "h e", "Ġt he", "Ġ w", "o r", "Ġw or", "l d", "Ġwor ld", "l l", "Ġ h", "Ã ©", "Ġh Ã©",
               "1 2", "12 3", "4 5", "Ġ 1", "' t", "' L", "'L L", "Ġ Ġ", "ĠĠ ĠĠ", "Ċ Ċ", "o W"]
# Not reachable by the merges: only a tokenizer that looks words up whole finds it.
WHOLE_ONLY = "zzz"
PIECES = ["▁", "h", "e", "l", "o", "w", "r", "d", "t", "a", "c", "n", "s", "i", "1", "2", "3", "é", "ö",
          "▁h", "he", "▁he", "ll", "▁hell", "▁hello", "▁w", "or", "▁wor", "▁world", "▁t", "▁the", "at", "▁c",
          "▁cat", "12", "▁1", "▁12", "▁▁", "▁▁▁▁", "in", "▁in"]
SCORES = [-float(i) for i in range(len(PIECES))]   # best first
SPM_SPECIALS = [("<|im_start|>", 3), ("<|im_end|>", 3), ("<tool>", 4)]

TEXTS = ["hello world", " leading space", "  two  spaces  ", "12345 and 1 2 3", "a  1", "the cat, in: the (hat)!",
         "don't WE'LL", "helloWorld", "héllo wörld ✓", "emoji 😀", "line\n\nbreaks\r\n\ttab\n", "",
         "<|im_start|>user\nhi<|im_end|>", "a<|im_end|>b"]


def read_gguf_tokenizer(path):
    """The tokenizer of a GGUF file alone (the file needs no tensors nor model fields)."""
    from pathlib import Path

    from zeb_trellis.models import gguf_file

    path = Path(path)
    r = gguf_file._reader(path)
    field = gguf_file._field_getter(r, path)
    eos = field("tokenizer.ggml.eos_token_id", int, None)
    return gguf_file._tokenizer(r, path, field("tokenizer.ggml.bos_token_id", int, None), [] if eos is None else [eos])


def write_tokenizer(path, kind, tokens, types, **fields):
    """A GGUF file holding a tokenizer only; fields: pre, merges, scores, bos, eos, unk, add_bos, space_prefix."""
    w = gguf.GGUFWriter(str(path), "llama")
    if kind is not None:
        w.add_tokenizer_model(kind)
    if fields.get("pre") is not None:
        w.add_tokenizer_pre(fields["pre"])
    w.add_token_list(tokens)
    w.add_token_types(types)
    for key, add in (("merges", w.add_token_merges), ("scores", w.add_token_scores), ("bos", w.add_bos_token_id),
                     ("eos", w.add_eos_token_id), ("unk", w.add_unk_token_id), ("add_bos", w.add_add_bos_token),
                     ("space_prefix", w.add_add_space_prefix)):
        if fields.get(key) is not None:
            add(fields[key])
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return path


def byte_level_file(path, pre=None, add_bos=None, kind="gpt2"):
    tokens = SPECIALS + tm.byte_symbols() + [m.replace(" ", "") for m in BYTE_MERGES] + [WHOLE_ONLY]
    return write_tokenizer(path, kind, tokens, [3 if t in SPECIALS else 1 for t in tokens], pre=pre,
                           merges=BYTE_MERGES, bos=0, eos=2, add_bos=add_bos)


def spm_file(path, pieces=PIECES, byte_tokens=True, **fields):
    """Llama-style: <unk> <s> </s>, the 256 byte tokens, pieces scored best-first, then control tokens."""
    tokens = ["<unk>", "<s>", "</s>"] + ([f"<0x{b:02X}>" for b in range(256)] if byte_tokens else []) + list(pieces)
    types = [2, 3, 3] + [6] * (len(tokens) - 3 - len(pieces)) + [1] * len(pieces)
    scores = [0.0] * (len(tokens) - len(pieces)) + SCORES[:len(pieces)]
    tokens += [t for t, _ in SPM_SPECIALS]
    types += [ty for _, ty in SPM_SPECIALS]
    scores += [0.0] * len(SPM_SPECIALS)
    return write_tokenizer(path, "llama", tokens, types, scores=scores, bos=1, eos=2, unk=0, **fields)


@pytest.fixture(scope="module")
def transformers():
    try:
        import transformers
        from transformers.integrations.gguf import convert_gguf_tokenizer, get_gguf_tokenizer  # noqa: F401
    except ImportError as e:
        pytest.skip(f"transformers' GGUF conversion is not importable here: {e}")
    return transformers


def hf_tokenizer(transformers, path):
    return transformers.AutoTokenizer.from_pretrained(str(path.parent), gguf_file=path.name)


def pieces(tok, *names):
    return [tok.token_to_id(n) for n in names]


# the pre-tokenizers transformers' conversion builds as the models' own tokenizer.json do
@pytest.mark.parametrize("pre, add_bos", [(None, False), ("default", False), ("gpt-2", False), ("llama-bpe", True),
                                          ("llama3", True), ("dbrx", False), ("smaug-bpe", False), ("qwen2", False),
                                          ("tekken", True)])
def test_byte_level_matches_transformers(tmp_path, transformers, pre, add_bos):
    path = byte_level_file(tmp_path / "t.gguf", pre, add_bos)
    ours, hf = read_gguf_tokenizer(path), hf_tokenizer(transformers, path)
    assert ours.add_bos == add_bos
    for text in TEXTS:
        ids = ours.encode(text)
        assert ids == hf.encode(text), text
        assert ours.decode(ids[1:] if add_bos else ids) == text


@pytest.mark.parametrize("pre", ["smollm", "starcoder"])
def test_digits_one_by_one(tmp_path, transformers, pre):
    """transformers' conversion leaves these files GPT-2's split, without the digit split of the models' own
    tokenizer.json (Digits(individual_digits=True) before the byte-level regex), so it is the reference
    only for text without digits."""
    path = byte_level_file(tmp_path / "t.gguf", pre)
    ours, hf = read_gguf_tokenizer(path), hf_tokenizer(transformers, path)
    for text in TEXTS:
        ids = ours.encode(text)
        assert ours.decode(ids) == text
        if not any(c.isdigit() for c in text):
            assert ids == hf.encode(text), text
    assert ours.encode("12345") == pieces(ours, *"12345")
    assert ours.encode("a  1") == pieces(ours, "a", "ĠĠ", "1")   # GPT-2's split alone gives a, Ġ, Ġ1


def test_the_texts_tell_the_pre_tokenizers_apart(tmp_path):
    """Each family of pre-tokenizers gives other ids somewhere in TEXTS, so each comparison above checks its own."""
    families = ["gpt-2", "smollm", "llama-bpe", "qwen2", "tekken"]
    seen = {tuple(tuple(read_gguf_tokenizer(byte_level_file(tmp_path / f"{p}.gguf", p)).encode(t)) for t in TEXTS)
            for p in families}
    assert len(seen) == len(families)


def test_words_in_the_vocabulary_are_taken_whole_where_the_model_does(tmp_path):
    """Llama 3's tokenizer.json sets ignore_merges (so does llama.cpp for its pre-tokenizer), which transformers'
    conversion drops; GPT-2's split follows the merges."""
    llama3 = read_gguf_tokenizer(byte_level_file(tmp_path / "a.gguf", "llama-bpe", add_bos=False))
    gpt2 = read_gguf_tokenizer(byte_level_file(tmp_path / "b.gguf", "gpt-2"))
    assert llama3.encode(WHOLE_ONLY) == pieces(llama3, WHOLE_ONLY)
    assert gpt2.encode(WHOLE_ONLY) == pieces(gpt2, "z", "z", "z")


def test_qwen2_matches_transformers_own_qwen2_tokenizer(tmp_path, transformers):
    """Qwen2's tokenizer NFC-normalises the text (transformers' GGUF conversion does not)."""
    from tokenizers import AddedToken

    path = byte_level_file(tmp_path / "q.gguf", "qwen2")
    ours = read_gguf_tokenizer(path)
    tokens = SPECIALS + tm.byte_symbols() + [m.replace(" ", "") for m in BYTE_MERGES] + [WHOLE_ONLY]
    hf = transformers.Qwen2Tokenizer(vocab={t: i for i, t in enumerate(tokens)},
                                     merges=[tuple(m.split(" ")) for m in BYTE_MERGES])
    hf.add_special_tokens({"additional_special_tokens": [AddedToken(t, special=True, normalized=False)
                                                         for t in SPECIALS]})
    for text in TEXTS + ["he\u0301llo wo\u0308rld"]:
        assert ours.encode(text) == hf.encode(text), text
    assert ours.encode("he\u0301llo") == ours.encode("héllo")


# Llama 3's layout (SmolLM3 has it): the special tokens after the vocabulary, BOS among them, and tokens of the
# chat format that are matched whole but are not control tokens (type 4, user-defined).
LLAMA3_SPECIALS = [("<|begin_of_text|>", 3), ("<|end_of_text|>", 3), ("<|im_start|>", 3), ("<|im_end|>", 3),
                   ("<think>", 4), ("</think>", 4)]
LLAMA3_TEXTS = TEXTS + ["<|begin_of_text|>hi", "<think>\nhmm\n</think>\nok", "x<think>y</think>", "<|end_of_text|>"]


@pytest.mark.parametrize("add_bos", [False, True], ids=["no BOS (SmolLM3)", "BOS"])
def test_a_llama3_style_vocabulary_matches_transformers(tmp_path, transformers, add_bos):
    """A text that starts with BOS gets no second one here (transformers puts another first)."""
    words = tm.byte_symbols() + [m.replace(" ", "") for m in BYTE_MERGES]
    tokens = words + [t for t, _ in LLAMA3_SPECIALS]
    types = [1] * len(words) + [ty for _, ty in LLAMA3_SPECIALS]
    bos, eos = tokens.index("<|begin_of_text|>"), tokens.index("<|im_end|>")
    path = write_tokenizer(tmp_path / "l3.gguf", "gpt2", tokens, types, pre="llama-bpe", merges=BYTE_MERGES, bos=bos,
                           eos=eos, add_bos=add_bos)
    ours, hf = read_gguf_tokenizer(path), hf_tokenizer(transformers, path)
    assert (ours.bos_id, ours.eos_ids, ours.add_bos) == (bos, [eos], add_bos)
    for text in LLAMA3_TEXTS:
        ids = ours.encode(text)
        theirs = hf.encode(text)
        assert ids == (theirs[1:] if add_bos and text.startswith("<|begin_of_text|>") else theirs), text
        assert ours.decode(ids) == hf.decode(ids) == ("<|begin_of_text|>" if add_bos and
                                                     not text.startswith("<|begin_of_text|>") else "") + text
    assert ours.encode("<think>")[-1:] == [tokens.index("<think>")]


def test_a_full_gguf_model_reads_its_tokenizer_as_transformers_does(tmp_path, transformers):
    path = tm.write_gguf(tmp_path / "tiny.gguf")
    cfg, _, tok = read_gguf(path)
    hf = hf_tokenizer(transformers, path)
    assert (tok.vocab_size, tok.bos_id, tok.eos_ids, tok.add_bos) == (cfg.vocab_size, 0, [2], False)
    for text in TEXTS:
        assert tok.encode(text) == hf.encode(text), text


# Where transformers' "llama" conversion (a "▁" only before the text's very start) and the SentencePiece model
# (a "▁" before the text and after every special token, as llama.cpp and the Hugging Face tokenizer.json of Llama 2,
# Mistral and TinyLlama do) part ways; transformers builds the latter too, for phi3 files.
PREFIX_SENSITIVE = {" leading space", "  two  spaces  ", "<|im_start|>user\nhi<|im_end|>", "a<|im_end|>b",
                    "<tool>x"}


@pytest.mark.parametrize("in_file", [False, True], ids=["merges-from-scores", "merges-in-file"])
def test_sentencepiece_matches_transformers(tmp_path, transformers, in_file):
    from transformers.integrations.gguf import convert_gguf_tokenizer, get_gguf_tokenizer

    # merges the file lists win over the scores; these rank the scores' order backwards
    backwards = [f"{a} {b}" for a, b in merges_from_scores(PIECES, SCORES)[::-1]]
    path = spm_file(tmp_path / "spm.gguf", merges=backwards if in_file else None)
    ours, hf = read_gguf_tokenizer(path), hf_tokenizer(transformers, path)
    legacy, _ = convert_gguf_tokenizer("phi3", get_gguf_tokenizer(str(path))[1])
    assert ours.add_bos and ours.bos_id == 1
    for text in TEXTS + ["<tool>x", "<unk>"]:
        ids = ours.encode(text)
        assert ids == [1] + legacy.encode(text, add_special_tokens=False).ids, text
        if text not in PREFIX_SENSITIVE:
            assert ids == hf.encode(text), text
        if "<" not in text:  # decoding keeps the space a "▁" after a special token stands for
            assert ours.decode(ids[1:]) == text
    from_scores = read_gguf_tokenizer(spm_file(tmp_path / "scores.gguf"))
    assert any(from_scores.encode(t) != ours.encode(t) for t in TEXTS) == in_file


@pytest.mark.parametrize("fields, byte_tokens, text, want", [
    ({}, True, "hello world", ["<s>", "▁hello", "▁wor", "l", "d"]),   # no two tokens make "▁world"
    ({"space_prefix": False}, True, "hello world", ["<s>", "he", "ll", "o", "▁wor", "l", "d"]),
    ({"add_bos": False}, True, "hello", ["▁hello"]),
    ({}, True, "<s>hello", ["<s>", "▁hello"]),                  # a chat template's BOS is not doubled
    ({}, True, "hi😀", ["<s>", "▁h", "i", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"]),
    ({}, False, "hi😀😀", ["<s>", "▁h", "i", "<unk>"]),        # no byte tokens: one unknown token
    ({}, True, "a<tool>c", ["<s>", "▁", "a", "<tool>", "▁c"]),
])
def test_sentencepiece_cases(tmp_path, fields, byte_tokens, text, want):
    tok = read_gguf_tokenizer(spm_file(tmp_path / "spm.gguf", byte_tokens=byte_tokens, **fields))
    assert tok.encode(text) == pieces(tok, *want)


def test_bos_comes_first_where_the_model_wants_it(tmp_path):
    """Without add_bos_token in the file: SentencePiece and the Llama 3 and tekken splits put BOS first (as
    llama.cpp does); the file's own value wins."""
    cases = [(spm_file(tmp_path / "a.gguf"), True), (spm_file(tmp_path / "b.gguf", add_bos=False), False),
             (byte_level_file(tmp_path / "c.gguf", "llama-bpe"), True),
             (byte_level_file(tmp_path / "d.gguf", "tekken"), True),
             (byte_level_file(tmp_path / "e.gguf", "smollm"), False),
             (byte_level_file(tmp_path / "f.gguf", "smollm", add_bos=True), True)]
    assert [read_gguf_tokenizer(path).add_bos for path, _ in cases] == [want for _, want in cases]


@pytest.mark.parametrize("make", [spm_file, lambda path: byte_level_file(path, "llama-bpe")], ids=["llama", "gpt2"])
def test_a_saved_tokenizer_reads_back_the_same(tmp_path, make):
    """What save_model writes (tokenizer.json and the BOS/EOS tokens beside it) gives the same ids back."""
    tok = read_gguf_tokenizer(make(tmp_path / "t.gguf"))
    from zeb_trellis.models.sources import write_tokenizer

    write_tokenizer(tok)(tmp_path)
    back = Tokenizer.from_file(tmp_path / "tokenizer.json")
    assert (back.add_bos, back.bos_id, back.eos_ids) == (True, tok.bos_id, tok.eos_ids)
    assert [back.encode(t) for t in TEXTS] == [tok.encode(t) for t in TEXTS]


@pytest.fixture(scope="module")
def smollm2(smollm2_gguf):
    return smollm2_gguf


def test_smollm2_tokenizes_as_transformers_and_its_own_split(smollm2, transformers):
    """The real file: transformers' conversion gives the same ids on prose; given SmolLM2's own word split
    (tokenizer.json: digits one by one, then the byte-level regex) it gives the same ids on the whole licence."""
    from tokenizers import pre_tokenizers

    try:
        with open(LICENCE, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as e:
        pytest.skip(f"{LICENCE} unreadable: {e}")
    ours, hf = read_gguf_tokenizer(smollm2), hf_tokenizer(transformers, smollm2)
    prose = text[text.index("Licensed under"):]
    prose = prose[:prose.index("\n\n")]
    assert ours.encode(prose) == hf.encode(prose)
    own = hf.backend_tokenizer
    own.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Digits(individual_digits=True),
                                                 pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)])
    ids = ours.encode(text)
    assert ids == own.encode(text, add_special_tokens=False).ids
    assert ours.decode(ids) == text
    assert (ours.add_bos, ours.encode("<|im_start|>user 2024")) == (False, [1, 4093, 216, 34, 32, 34, 36])


@pytest.mark.parametrize("kind, pre, message", [
    ("bert", None, "tokenizer kind 'bert' is not supported (supported: gpt2, llama)"),
    ("t5", None, "tokenizer kind 't5'"),
    ("rwkv", None, "tokenizer kind 'rwkv'"),
    (None, None, "'tokenizer.ggml.model' is missing"),
    ("gpt2", "deepseek-llm", "pre-tokenizer 'deepseek-llm' of the gpt2 tokenizer is not supported (known: dbrx, "),
    ("gpt2", "no-such-split", "pre-tokenizer 'no-such-split'"),
])
def test_tokenizers_we_cannot_build_are_refused(tmp_path, kind, pre, message):
    path = byte_level_file(tmp_path / "t.gguf", pre, kind=kind)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: ") + ".*" + re.escape(message)):
        read_gguf_tokenizer(path)


def test_chat_template_is_never_guessed():
    tok = Tokenizer.from_bpe(tm.vocabulary(), tm.MERGES, [3 if t in tm.SPECIALS else 1 for t in tm.vocabulary()],
                             0, [2])
    messages = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]
    with pytest.raises(ValueError, match="no chat template"):
        tok.apply_chat_template(messages)
    chatml = "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"
    assert tok.apply_chat_template(messages, generic=True) == chatml
    assert tok.apply_chat_template(messages, add_generation_prompt=False, generic=True) == chatml[:-len(
        "<|im_start|>assistant\n")]
    tok.chat_template = GENERIC_CHAT_TEMPLATE
    assert tok.apply_chat_template(messages) == chatml
    assert tok.encode(chatml)[0] == tok.token_to_id("<|im_start|>")
    tok.chat_template = "{{ 'own: ' + messages[0]['content'] }}"
    assert (tok.apply_chat_template(messages), tok.apply_chat_template(messages, generic=True)) == ("own: be brief",
                                                                                                     chatml)


@pytest.mark.parametrize("kind", ["byte-level", "sentencepiece"])
def test_a_text_stream_gives_the_text_of_all_its_ids(tmp_path, kind):
    """The stream decodes only the latest stretch of ids; what it hands out, piece by piece, is the decode of
    every id at once, with no piece of a character cut: for random ids (broken characters, leading spaces and
    special tokens included) and the texts' own ids among them.  (SentencePiece's byte tokens are drawn only
    as the encodings of whole characters: a run of them that is not UTF-8 decodes to one replacement
    character per byte, so a later byte would change what a whole decode shows of the bytes before it.)"""
    import random

    from zeb_trellis.models.text_stream import TextStream

    path = byte_level_file(tmp_path / "t.gguf") if kind == "byte-level" else spm_file(tmp_path / "t.gguf")
    tok = read_gguf_tokenizer(path)
    free = [i for i in range(tok.vocab_size) if kind == "byte-level" or not 3 <= i < 3 + 256]
    rng = random.Random(0)
    for _ in range(200):
        ids = []
        for _ in range(rng.randrange(1, 12)):
            ids += tok.encode(rng.choice(TEXTS)) if rng.random() < 0.3 else [rng.choice(free)]
        stream = TextStream(tok)
        pieces = [stream.push(i) for i in ids]
        assert all(not p.endswith("\ufffd") for p in pieces)
        assert "".join(pieces) + stream.flush() == tok.decode(ids), ids
