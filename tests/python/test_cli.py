"""`python3 -m tovra` and `python3 -m tovra.cli`: the dispatcher's texts and statuses."""

import subprocess

import pytest

from conftest import run_python

LOGO_END = "hyperspectral segmentation"


@pytest.mark.parametrize("module", ["tovra", "tovra.cli"])
def test_the_dispatcher_through_dash_m(module):
    none = run_python("-m", module)
    assert none.returncode == 2
    assert LOGO_END in none.stdout
    assert none.stderr.endswith("tovra: error: the following arguments are required: command\n")

    version = run_python("-m", module, "--version")
    assert version.returncode == 0 and version.stdout.splitlines()[-1].startswith("tovra-hsi 0.")
    word = run_python("-m", module, "version")
    assert word.returncode == 0 and word.stdout.splitlines()[-1].startswith("tovra-hsi v0.")

    unknown = run_python("-m", module, "Train")
    assert unknown.returncode == 1
    lines = unknown.stdout.splitlines()
    start = lines.index("Unrecognized command: 'Train'")
    assert lines[start + 1] == "Available commands: train | train_spt | predict | visualize | demo | version | flower"
    assert lines[start + 2] == "Use 'tovra --version' or 'tovra version' to check installed version"
    assert lines[start + 3] == "usage: tovra <command> [<args>]"

    flower = run_python("-m", module, "flower", "x", "y")
    assert flower.returncode == 0 and "every pixel a class" in flower.stdout

    demo = run_python("-m", module, "demo")
    assert demo.returncode == 0
    assert "    --out-dir runs/indian_pines" in demo.stdout.splitlines()

    usage = run_python("-m", module, "--epochs", "5", "train")
    assert usage.returncode == 2


def test_the_runners_get_the_rest_of_the_line(scene_files, tmp_path):
    helped = run_python("-m", "tovra", "train", "--help")
    assert helped.returncode == 0 and "--base_filters" in helped.stdout
    bad = run_python("-m", "tovra", "train", "--data", str(tmp_path / "none.mat"), "--gt", scene_files[1],
                     "--out-dir", str(tmp_path / "o"))
    assert bad.returncode == 2 and bad.stderr.startswith("tovra train: error: --data")
    failed = run_python("-m", "tovra", "predict", "--model", scene_files[1], "--data", scene_files[0], "--out",
                        str(tmp_path / "p.mat"))
    assert failed.returncode == 1
    assert failed.stderr.count("\n") == 1 and failed.stderr.startswith("tovra predict: error: ")
    runner = run_python("-c", "import sys; sys.argv = ['tovra', '--help']; import tovra.visualize as v; v.main()")
    assert runner.returncode == 0 and "--pred" in runner.stdout


def test_the_same_texts_as_the_tovra_program(tovra_bin):
    for args in ([], ["version"], ["Train"], ["demo"], ["flower"]):
        ours = run_python("-m", "tovra", *args)
        theirs = subprocess.run([tovra_bin, *args], capture_output=True, text=True)
        assert (ours.returncode, ours.stdout, ours.stderr) == (theirs.returncode, theirs.stdout, theirs.stderr), args
