"""The benchmark's scale section, end to end on a tiny model: every figure read from the command as it ran."""

import math

import tiny_models as tm
from zeb_trellis.bench import scale_table


def test_scale_rows_come_from_the_commands_as_they_ran(tmp_path, monkeypatch):
    monkeypatch.setenv("ZEB_TRELLIS_CACHE", str(tmp_path / "cache"))
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    model = tm.write_hf_folder(tmp_path / "hf", context=4096)
    table = scale_table(str(model), [4], tmp_path / "out", 2)
    row = dict(zip(table.columns, table.rows[0]))
    folder = tmp_path / "out" / "R4"
    assert row["folder GB"] * 1e9 == sum(f.stat().st_size for f in folder.iterdir())
    assert "tile search" in row["quantise stages"] and "saving" in row["quantise stages"]
    for key in ("quantise peak RSS GB", "quantise peak private GB", "generate peak data GB", "gen tok/s (2 thr)",
                "prompt 256 tok/s (2 thr)", "prompt 2048 tok/s (2 thr)"):
        assert row[key] > 0, key
    assert row["quantise peak private GB"] <= row["quantise peak RSS GB"]
    kls = [v for k, v in row.items() if k.startswith("KL ")]
    assert kls and all(math.isfinite(v) and v >= 0 for v in kls)
    # a second run measures the folder it made, with the quantising figures of the run that made it
    again = dict(zip(table.columns, scale_table(str(model), [4], tmp_path / "out", 2).rows[0]))
    assert again["quantise min"] == row["quantise min"]
