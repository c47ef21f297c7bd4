"""SmolLM3: layers without rotary embeddings, read from a folder transformers saved (compared with transformers'
own model), from GGUF files, and saved back; its chat template beside the tokenizer, rendered as transformers
renders it; the real model's tokenizer where the Hugging Face cache has it.

The native step and the float64 reference take the same tiny SmolLM3 in test_native_step.py and
test_decoder.py.
"""

import json

import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.decoder import DecoderConfig
from zeb_trellis.models.hf_folder import config_from_hf
from zeb_trellis.models.sources import load_model, save_model

transformers = pytest.importorskip("transformers")

# The helpers transformers gives templates: the {% generation %} block, strftime_now, tojson (HTML characters left
# alone), loop controls; messages and a variable of the caller's.
TEMPLATE = ("{%- if enable_thinking is not defined %}{% set enable_thinking = true %}{% endif -%}"
            "<|im_start|>system\nToday: {{ strftime_now('%Y-%m-%d') }} think={{ enable_thinking }} "
            "{{ {'tag': '<b>&'} | tojson }}<|im_end|>\n"
            "{%- for m in messages %}{% if loop.index > 3 %}{% break %}{% endif %}"
            "<|im_start|>{{ m.role }}\n"
            "{%- if m.role == 'assistant' %}{% generation %}{{ m.content }}<|im_end|>{% endgeneration %}"
            "{% else %}{{ m.content }}<|im_end|>{% endif %}\n{% endfor -%}"
            "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")
MESSAGES = [{"role": "user", "content": "the cat"}, {"role": "assistant", "content": "in the hat"},
            {"role": "user", "content": "2024?"}, {"role": "user", "content": "cut by the break"}]
IDS = torch.tensor([[5, 70, 200, 6, 6, 2, 90, 31, 44, 12, 250, 7, 8, 100, 3, 60]])


def hf_tokenizer(tmp_path):
    folder = tm.write_hf_folder(tmp_path / "tok")
    return transformers.PreTrainedTokenizerFast(tokenizer_file=str(folder / "tokenizer.json"), eos_token="<|im_end|>",
                                                bos_token="<|endoftext|>", chat_template=TEMPLATE)


def smollm3_folder(tmp_path, tie=True, seed=0, **rope):
    """A tiny SmolLM3 of transformers' own classes, random weights, saved with its tokenizer (the chat template
    goes to chat_template.jinja)."""
    torch.manual_seed(seed)
    cfg = transformers.SmolLM3Config(
        vocab_size=len(tm.vocabulary()), hidden_size=64, intermediate_size=128, num_hidden_layers=4,
        num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=128, rope_theta=5e5,
        tie_word_embeddings=tie, bos_token_id=0, eos_token_id=2, pad_token_id=None, **rope)
    model = transformers.SmolLM3ForCausalLM(cfg).eval()
    with torch.no_grad():   # norms away from 1, so that a weight read in the wrong place shows
        for name, p in model.named_parameters():
            if name.endswith("norm.weight"):
                p.add_(0.1 * torch.randn_like(p))
    folder = tmp_path / "smollm3"
    model.save_pretrained(folder)
    hf_tokenizer(tmp_path).save_pretrained(folder)
    return folder, model


def hf_logits(model, ids=IDS):
    with torch.no_grad():
        return model(ids).logits[0].float()


# (what the config says about the layers without rotary embeddings, the flags it means, tied head)
ROPE_CASES = {
    "a list": ({"no_rope_layers": [1, 0, 0, 1]}, [1, 0, 0, 1], True),
    "a list longer than the layers": ({"no_rope_layers": [0, 1, 1, 0, 1, 0]}, [0, 1, 1, 0], False),
    "an interval alone": ({"no_rope_layer_interval": 2}, [1, 0, 1, 0], True),
    "neither (every fourth)": ({}, [1, 1, 1, 0], False),
}


@pytest.mark.parametrize("case", sorted(ROPE_CASES))
def test_a_folder_transformers_saved_gives_its_logits(tmp_path, case):
    rope, flags, tie = ROPE_CASES[case]
    folder, model = smollm3_folder(tmp_path, tie, **rope)
    if "no_rope_layers" not in rope:   # transformers writes the flags it derived: leave them to the reader
        raw = json.loads((folder / "config.json").read_text())
        del raw["no_rope_layers"]
        (folder / "config.json").write_text(json.dumps(raw))
    parts = load_model(folder)
    assert (parts.cfg.arch, parts.cfg.rope_layers, parts.cfg.tie_embeddings) == ("smollm3", flags, tie)
    dec = parts.decoder()
    assert [b.rope for b in dec.layers] == [bool(f) for f in flags]
    torch.testing.assert_close(dec.logits(IDS[0]), hf_logits(model), rtol=1e-4, atol=1e-4)


def test_the_chat_template_beside_the_tokenizer_renders_as_transformers_renders_it(tmp_path):
    folder, _ = smollm3_folder(tmp_path, no_rope_layers=[1, 1, 1, 0])
    assert (folder / "chat_template.jinja").is_file()
    assert "chat_template" not in json.loads((folder / "tokenizer_config.json").read_text())
    ours, theirs = load_model(folder).tokenizer, transformers.AutoTokenizer.from_pretrained(folder)
    for variables in ({}, {"enable_thinking": False}):
        for generation_prompt in (True, False):
            want = theirs.apply_chat_template(MESSAGES, tokenize=False, add_generation_prompt=generation_prompt,
                                              **variables)
            got = ours.apply_chat_template(MESSAGES, generation_prompt, variables=variables)
            assert got == want
            assert ours.encode(got) == theirs.encode(want, add_special_tokens=True)


def test_a_quantised_model_saved_loads_in_both(tmp_path):
    """The saved folder names SmolLM3 and its flags, so that transformers' model and this package's read from it
    give the quantised decoder's logits; a decoder of its first three layers saves three flags."""
    folder, _ = smollm3_folder(tmp_path, no_rope_layers=[1, 0, 1, 0])
    parts = load_model(folder)
    for n_layers in (4, 3):
        dec = parts.decoder(n_layers)
        tm.quantize_decoder(dec, 3, progress=False)
        out = save_model(tmp_path / f"saved{n_layers}", dec, parts.tokenizer)
        raw = json.loads((out / "config.json").read_text())
        assert (raw["architectures"], raw["model_type"], raw["no_rope_layers"]) == \
            (["SmolLM3ForCausalLM"], "smollm3", [1, 0, 1, 0][:n_layers])
        want = dec.logits(IDS[0])
        back = load_model(out)
        assert back.cfg.rope_layers == [1, 0, 1, 0][:n_layers]
        torch.testing.assert_close(back.decoder().logits(IDS[0]), want, rtol=1e-5, atol=1e-5)
        auto = transformers.AutoModelForCausalLM.from_pretrained(out)
        assert type(auto).__name__ == "SmolLM3ForCausalLM"
        torch.testing.assert_close(hf_logits(auto), want, rtol=1e-4, atol=1e-4)


def test_a_gguf_file_reads_as_its_folder_twin(tmp_path):
    """llama.cpp's smollm3 files: the llama tensors and rotary layout, every fourth layer unrotated (no key says
    so), and no BOS first unless the file asks for it (SmolLM3's own tokenizer puts none)."""
    a, b = load_model(tm.write_hf_folder(tmp_path / "hf", "smollm3")), load_model(tm.write_gguf(tmp_path / "a.gguf",
                                                                                                "smollm3"))
    assert a.cfg.rope_layers == b.cfg.rope_layers == [1, 1, 1, 0]
    ids = IDS[0]
    torch.testing.assert_close(b.decoder().logits(ids), a.decoder().logits(ids), rtol=1e-5, atol=1e-5)
    assert not b.tokenizer.add_bos
    asks = load_model(tm.write_gguf(tmp_path / "b.gguf", "smollm3", header={"add_bos": True}))
    assert asks.tokenizer.add_bos and asks.tokenizer.encode("the")[0] == asks.cfg.bos_id


BAD_CONFIGS = {
    "a flag of 2": ({"no_rope_layers": [1, 2, 1, 0]}, "holds 2, not 0"),
    "a flag that is a string": ({"no_rope_layers": [1, "0", 1, 0]}, "holds '0', not 0"),
    "too few flags": ({"no_rope_layers": [1, 1, 0]}, "at least one flag per layer"),
    "flags that are no list": ({"no_rope_layers": "1110"}, "at least one flag per layer"),
    "an interval of 0": ({"no_rope_layer_interval": 0}, "not a positive integer"),
    "sliding windows": ({"use_sliding_window": True, "sliding_window": 16}, "sliding-window attention"),
    "MLP biases": ({"mlp_bias": True}, "mlp_bias"),
    "an interval over a corrupt layer count": ({"num_hidden_layers": 10 ** 12}, "without a 'no_rope_layers' list"),
}


@pytest.mark.parametrize("case", sorted(BAD_CONFIGS))
def test_configs_it_cannot_run_are_refused(case):
    changes, message = BAD_CONFIGS[case]
    raw = {k: v for k, v in tm.config("smollm3").items() if k != "no_rope_layers"}
    with pytest.raises(ValueError, match=message):
        config_from_hf({**raw, **changes})


@pytest.mark.parametrize("flags, message", [([1, 1], "one flag per layer \\(3\\), got 2"), ([1, 0, 0.5], "got 0.5"),
                                            ([1, True, None], "got None"), (5, "got int")])
def test_decoder_config_checks_its_flags(flags, message):
    with pytest.raises(ValueError, match=message):
        DecoderConfig(vocab_size=8, dim=8, n_layers=3, n_heads=2, n_kv_heads=1, ffn_dim=8, rope_layers=flags)


def test_a_gguf_block_count_beyond_its_tensors_is_refused_before_flags_are_built(tmp_path):
    path = tm.write_gguf(tmp_path / "big.gguf", "smollm3", header={"num_hidden_layers": 10 ** 9})
    with pytest.raises(ValueError, match="block_count 1000000000 does not fit"):
        load_model(path)


def real_snapshot():
    try:
        from huggingface_hub import snapshot_download

        folder = snapshot_download("HuggingFaceTB/SmolLM3-3B", allow_patterns=["*.json", "*.jinja"],
                                   local_files_only=True)
    except Exception as e:  # not in the cache, or no hub client: nothing to compare
        pytest.skip(f"HuggingFaceTB/SmolLM3-3B's tokenizer is not in the Hugging Face cache ({type(e).__name__})")
    from pathlib import Path

    folder = Path(folder)
    if not all((folder / f).is_file() for f in ("tokenizer.json", "config.json", "chat_template.jinja")):
        pytest.skip("HuggingFaceTB/SmolLM3-3B's tokenizer files are not all in the Hugging Face cache")
    return folder


REAL_TEXTS = ["Hello, world!", "  two  spaces and 12345 digits", "héllo wörld ✓ 😀", "line\n\nbreaks\r\n\ttab",
              "<|im_start|>user\nhi<|im_end|>", "<think>\nhmm\n</think>\nok", "don't WE'LL"]
REAL_CHATS = [[{"role": "user", "content": "What is 2 + 2?"}],
              [{"role": "system", "content": "Be brief. /no_think"}, {"role": "user", "content": "Hi"},
               {"role": "assistant", "content": "\nHello."}, {"role": "user", "content": "Bye"}]]


def test_the_real_tokenizer_and_chat_template_match_transformers():
    from zeb_trellis.models.hf_folder import read_json
    from zeb_trellis.models.tokenizer import Tokenizer

    folder = real_snapshot()
    ours = Tokenizer.from_file(folder / "tokenizer.json", read_json(folder / "config.json"))
    theirs = transformers.AutoTokenizer.from_pretrained(folder)
    assert (ours.vocab_size, ours.bos_id, ours.add_bos) == (128256, 128000, False)
    assert ours.eos_id == theirs.eos_token_id
    for text in REAL_TEXTS:
        ids = ours.encode(text)
        assert ids == theirs.encode(text), text
        assert ours.decode(ids) == theirs.decode(ids) == text
    for chat in REAL_CHATS:
        for variables in ({}, {"enable_thinking": False}):
            want = theirs.apply_chat_template(chat, tokenize=False, add_generation_prompt=True, **variables)
            assert ours.apply_chat_template(chat, variables=variables) == want
