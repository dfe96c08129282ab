"""bench/accuracy/run end to end on one quick case at a tiny budget, and its --compare and --render."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HARNESS = os.path.join(ROOT, "bench", "accuracy", "run")
sys.path.insert(0, os.path.dirname(HARNESS))


def harness(*args):
    return subprocess.run([sys.executable, HARNESS, *args], capture_output=True, text=True, timeout=600)


def test_one_case_end_to_end_with_compare_and_render(tovra_bin, tmp_path):
    pytest.importorskip("sklearn", reason="scikit-learn (python3-sklearn) is not installed")
    import baselines

    out = tmp_path / "a"
    run = harness("--cases", "^sample_random-s42$", "--tovra", tovra_bin, "--tovra-args",
                  "--epochs 3 --ssm-epochs 2 --ensembles 1 --leaf_ensembles 1 --base-filters 4 --num-blocks 1",
                  "--threads", "1", "--scenes", str(tmp_path / "scenes"), "--out", str(out), "--label", "tiny")
    assert run.returncode == 0, run.stdout + run.stderr
    doc = json.loads((out / "results.json").read_text())
    assert doc["label"] == "tiny" and [r["run"] for r in doc["runs"]] == ["sample_random-s42"]
    r = doc["runs"][0]
    assert r["errors"] == []
    assert {"tree", "root", "sk_svm", "sk_rf", "sk_svm_mean5"} <= set(r["models"])
    # tovra's figures are its metrics.json's, the references scored on the same test pixels.
    metrics = json.loads((out / "runs" / "sample_random-s42" / "tovra" / "metrics.json").read_text())
    assert r["models"]["tree"]["oa"] == metrics["results"]["tree"]["OA"]
    labels = baselines.load_labels(tmp_path / "scenes" / "sample" / "sample_scene_gt.mat")
    split = baselines.load_split(out / "runs" / "sample_random-s42" / "tovra" / "split.mat")
    # The harness's NumPy form of the split is tovra's split.
    for mine, theirs in zip(baselines.numpy_random_split(labels, 0.2, 0.1, 42), split):
        assert np.array_equal(mine, theirs)
    test = split[2]
    assert metrics["results"]["tree"]["pixels"] == int((test > 0).sum())
    assert set(map(int, r["train_pixels"])) == set(np.unique(labels[labels > 0]).tolist())
    assert any("tree OA >= best baseline" in what for what, _ in r["targets"])
    md = (out / "results.md").read_text()
    assert "| sample_random-s42 | tree |" in md and "## Targets" in md
    assert not (out / "runs" / "sample_random-s42" / "tovra" / "checkpoints").exists()

    # --compare: a second configuration whose tree is 0.1 better shows the difference.
    doc["label"] = "better"
    doc["runs"][0]["models"]["tree"]["oa"] += 0.1
    (tmp_path / "b.json").write_text(json.dumps(doc))
    cmp = harness("--compare", str(out / "results.json"), str(tmp_path / "b.json"))
    assert cmp.returncode == 0, cmp.stderr
    tree_line = next(line for line in cmp.stdout.splitlines() if line.split()[1:2] == ["tree"])
    assert "+0.1000" in tree_line
    assert "sk_svm " not in cmp.stdout  # the same reference on the same split is not repeated

    (out / "results.md").unlink()
    assert harness("--render", str(out / "results.json")).returncode == 0
    assert (out / "results.md").read_text() == md

    bad = harness("--cases", "(", "--tovra", tovra_bin)
    assert bad.returncode != 0 and bad.stderr.count("\n") == 1 and "--cases" in bad.stderr
