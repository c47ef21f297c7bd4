"""Quantised models on disk: save and load give identical layers; bad files are refused."""

import copy
import json
import struct

import pytest
import torch

from zeb_trellis import quant
from zeb_trellis.formats import trellis_file
from zeb_trellis.formats.trellis_file import QuantizedFileError
from zeb_trellis.modules import TrellisMoE, TrellisMoEGroups


@pytest.fixture(scope="module")
def layers():
    g = torch.Generator().manual_seed(0)
    return {
        "blk.0.q": quant.quantize_linear(torch.randn(64, 128, generator=g), 2, seed=1)[0],
        "blk.0.down": quant.quantize_linear(torch.randn(32, 192, generator=g), 3, 1, seed=2)[0],
    }


@pytest.fixture
def saved(tmp_path, layers):
    path = tmp_path / "model.safetensors"
    extra = {"embed": torch.randn(10, 4), "norm": torch.ones(4)}
    trellis_file.save_layers(path, layers, extra, metadata={"model": "test", "bits": 2})
    return path, extra


def test_save_and_load_give_identical_outputs(saved, layers):
    path, extra = saved
    loaded, tensors, user = trellis_file.load_layers(path)
    assert user == {"model": "test", "bits": 2}
    assert sorted(tensors) == ["embed", "norm"] and all(torch.equal(tensors[k], extra[k]) for k in extra)
    assert sorted(loaded) == sorted(layers)
    x = torch.randn(5, 128), torch.randn(5, 192)
    for (name, q), xb in zip(layers.items(), x):
        m = loaded[name]
        assert m.wscale == q.wscale and m.inv_resid_scale2 == q.inv_resid_scale2
        for rows in (xb[:1], xb):  # matrix-vector and matrix-matrix paths
            assert torch.equal(m(rows), q(rows))
    # saving what was loaded gives the same metadata and tensors
    again = path.with_name("again.safetensors")
    trellis_file.save_layers(again, loaded, tensors, metadata=user)
    assert trellis_file.read_metadata(again) == trellis_file.read_metadata(path)
    from safetensors.torch import load_file
    a, b = load_file(path), load_file(again)
    assert sorted(a) == sorted(b) and all(torch.equal(a[k], b[k]) for k in a)
    info = trellis_file.read_metadata(path)
    assert info["format_version"] == 1
    assert info["layers"]["blk.0.down"]["bits"] == 3 and info["layers"]["blk.0.down"]["residual_bits"] == 1


def _rewrite(path, header_edit=None, data_edit=None):
    """Rewrites a safetensors file with an edited header (dict) or data (bytes)."""
    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header, data = json.loads(raw[8:8 + n]), raw[8 + n:]
    if header_edit:
        header_edit(header)
    if data_edit:
        data = data_edit(data)
    hb = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(hb)) + hb + data)


@pytest.mark.parametrize("cut", [1, 100, 4000])
def test_truncated_file_is_refused(saved, cut):
    path, _ = saved
    path.write_bytes(path.read_bytes()[:-cut])
    with pytest.raises(QuantizedFileError, match="truncated|corrupt"):
        trellis_file.load_layers(path)


@pytest.mark.parametrize("data", [b"", b"\x01\x02\x03", struct.pack("<Q", 1 << 40) + b"{}", struct.pack("<Q", 4) + b"nope"])
def test_garbage_is_refused(tmp_path, data):
    path = tmp_path / "bad.safetensors"
    path.write_bytes(data)
    with pytest.raises(QuantizedFileError):
        trellis_file.load_layers(path)


def _set_layer_field(field, value, layer="blk.0.q"):
    def edit(h):
        meta = json.loads(h["__metadata__"]["layers"])
        meta[layer][field] = value
        h["__metadata__"]["layers"] = json.dumps(meta)
    return edit


@pytest.mark.parametrize("edit,message", [
    (_set_layer_field("bits", 3), "expected torch.int16"),
    (_set_layer_field("in_features", 256), "expected"),
    (_set_layer_field("out_features", 48), "unsupported shape"),
    (_set_layer_field("residual_bits", 2), "missing"),
    (_set_layer_field("inv_resid_scale2", 0.0, "blk.0.down"), "bad scales"),
    (_set_layer_field("wscale", "abc"), "incomplete"),
    (lambda h: h["__metadata__"].update(format_version="2"), "version 2 is not supported"),
    (lambda h: h["__metadata__"].update(format="other"), "not a zeb-trellis-quantized file"),
    (lambda h: h["__metadata__"].update(layers="{"), "not valid JSON"),
    (lambda h: h.pop("blk.0.q.su"), "corrupt safetensors file"),   # its bytes are left unclaimed
])
def test_metadata_that_disagrees_with_the_tensors_is_refused(saved, edit, message):
    path, _ = saved
    _rewrite(path, header_edit=edit)
    with pytest.raises(QuantizedFileError, match=message):
        trellis_file.load_layers(path)


def test_tensor_the_metadata_names_is_missing(saved):
    from safetensors import safe_open
    from safetensors.torch import save_file

    path, _ = saved
    with safe_open(str(path), framework="pt") as f:
        meta, tensors = f.metadata(), {k: f.get_tensor(k) for k in f.keys() if k != "blk.0.q.su"}
    save_file(tensors, str(path), metadata=meta)
    with pytest.raises(QuantizedFileError, match=r"missing \['blk.0.q.su'\]"):
        trellis_file.load_layers(path)


def test_wrong_dtype_and_bad_block_table_are_refused(saved):
    path, _ = saved

    def as_int32_sv(h):  # same byte size, other dtype
        h["blk.0.q.sv"]["dtype"] = "I32"
    _rewrite(path, header_edit=as_int32_sv)
    with pytest.raises(QuantizedFileError, match="sv"):
        trellis_file.load_layers(path)


def test_block_table_outside_the_row_is_refused(tmp_path, layers):
    q = layers["blk.0.q"]
    bad = copy.deepcopy(q)
    bad.blocks_n_meta = torch.tensor([[64, 128, 7, 0]], dtype=torch.int32)
    path = tmp_path / "m.safetensors"
    trellis_file.save_layers(path, {"x": bad})
    with pytest.raises(QuantizedFileError, match="blocks_n_meta"):
        trellis_file.load_layers(path)


def _experts(E, bits, w2_bits, sv13, seed, hidden=64, inter=64):
    """A fused block of E experts with random words and scales (the input signs of gate/up given)."""
    g = torch.Generator().manual_seed(seed)
    words = lambda m, k, r: torch.randint(-2 ** 15, 2 ** 15, (E, (m // 16) * (k // 16), 16 * r), generator=g,
                                          dtype=torch.int16)
    signs = lambda *shape: torch.randn(*shape, generator=g).sign()
    return TrellisMoE.from_packed(words(2 * inter, hidden, bits), signs(E, 2 * inter), sv13, torch.rand(E, generator=g),
                                  words(hidden, inter, w2_bits), signs(E, hidden), signs(inter),
                                  torch.rand(E, generator=g))


@pytest.fixture
def groups_saved(tmp_path):
    sv13 = torch.randn(64, generator=torch.Generator().manual_seed(9)).sign()
    groups = TrellisMoEGroups([_experts(2, 3, 2, sv13, 1), _experts(1, 4, 4, sv13, 2)], [[0, 2], [1]])
    path = tmp_path / "experts.safetensors"
    trellis_file.save_layers(path, {"blk.0.experts": groups})
    return path, groups


def test_experts_at_several_widths_save_and_load(groups_saved):
    """A layer's experts at several widths are saved as one fused block a width pair, each naming its experts,
    and load back as the same groups: the same outputs, bit for bit."""
    path, groups = groups_saved
    meta = trellis_file.read_metadata(path)["layers"]
    assert {n: (f["bits"], f["w2_bits"], f["experts"]) for n, f in meta.items()} == {
        "blk.0.experts.blocks.0": (3, 2, [0, 2]), "blk.0.experts.blocks.1": (4, 4, [1])}
    (loaded,) = trellis_file.load_layers(path)[0].values()
    assert isinstance(loaded, TrellisMoEGroups) and loaded.experts == [[0, 2], [1]]
    x = torch.randn(5, 64, generator=torch.Generator().manual_seed(3))
    ids = torch.tensor([[0, 1], [2, 1], [1, 0], [2, 0], [1, -1]])
    weights = torch.rand(5, 2, generator=torch.Generator().manual_seed(4))
    assert torch.equal(loaded(x, ids, weights), groups(x, ids, weights))
    # every expert's output is its block's: the groups give what one block of all three would, but for the sums
    one = {e: b(x, torch.full((5, 1), j), torch.ones(5, 1))
           for b, ids_of in zip(groups.blocks, groups.experts) for j, e in enumerate(ids_of)}
    want = sum(one[e] * weights[:, [s]] * (ids[:, [s]] == e) for e in one for s in range(2))
    torch.testing.assert_close(groups(x, ids, weights), want, atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize("edit,message", [
    (_set_layer_field("experts", [0], "blk.0.experts.blocks.1"), "each once"),
    (_set_layer_field("experts", "0, 2", "blk.0.experts.blocks.0"), "not lists of ids"),
    (_set_layer_field("experts", [1.0], "blk.0.experts.blocks.1"), "not lists of ids"),
    (lambda h: _set_layer_field("experts", None, "blk.0.experts.blocks.1")(h) or _drop_field(h), "two or more"),
])
def test_bad_groups_of_experts_are_refused(groups_saved, edit, message):
    path, _ = groups_saved
    _rewrite(path, header_edit=edit)
    with pytest.raises(QuantizedFileError, match=message):
        trellis_file.load_layers(path)


def _drop_field(h, layer="blk.0.experts.blocks.1", field="experts"):
    meta = json.loads(h["__metadata__"]["layers"])
    meta[layer].pop(field)
    h["__metadata__"]["layers"] = json.dumps(meta)
