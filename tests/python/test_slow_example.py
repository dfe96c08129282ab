"""examples/salinas_a.py end to end on Salinas-A, with a budget cut short (label slow)."""

import os

import pytest

from conftest import run_python

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "salinas_a.py")


def test_the_example_runs_from_scene_to_picture(tmp_path):
    data_dir = os.path.join(os.environ.get("TOVRA_DATA_DIR", ""), "salinas_a")
    if not os.path.exists(os.path.join(data_dir, "SalinasA_corrected.mat")):
        pytest.skip("Salinas-A not found: set TOVRA_DATA_DIR to the folder of the public scenes")
    out = tmp_path / "run"
    run = run_python(EXAMPLE, "--data-dir", data_dir, "--out-dir", str(out), "--epochs", "4", "--ssm-epochs", "2",
                     cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "test pixels: 3749" in run.stdout
    picture = out / "prediction.png"
    assert picture.exists() and picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for name in ("model.pt", "metrics.json", "training_history.csv"):
        assert (out / name).exists(), name
