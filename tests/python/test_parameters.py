"""The run parameters' table as the command, Python and a run's settings see it: one name per
parameter, every option of the command a keyword of Python, and the settings of old runs
unchanged."""

import inspect
import json
import subprocess

import pytest

import tovra.pipeline as tp
from conftest import TINY

TABLE = tp._core.pipeline.parameters()
COMMANDS = {"train": tp.train, "train_spt": tp.train_spt}
# How each command is driven; only these two rows stay out of Python (the ranks re-run the command).
COMMAND_ONLY = {"workers", "worker_timeout"}


def test_one_name_from_the_command_to_python():
    for row in TABLE:
        assert row["name"] == row["option"].replace("-", "_"), row
    assert {row["name"] for row in TABLE if not row["python"]} == COMMAND_ONLY


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_every_option_of_the_command_is_a_keyword_with_the_librarys_default(command, tovra_bin):
    signature = inspect.signature(COMMANDS[command])
    names = list(signature.parameters)
    assert names[:4] == ["data", "gt", "out_dir", "budget"]
    help_text = subprocess.run([tovra_bin, command, "--help"], capture_output=True, text=True).stdout
    rows = [row for row in TABLE if command in row["default"]]
    for row in rows:
        spellings = {"--" + row["option"], "--" + row["option"].replace("-", "_").replace("_", "-")}
        spellings |= {"--" + row["option"].replace("-", "_")}
        for spelling in spellings:
            assert spelling in help_text, (command, spelling)
        if not row["python"] or row["name"] in ("data", "gt", "out_dir"):
            continue
        default = signature.parameters[row["name"]].default
        library = row["default"][command]
        assert default == (None if row["default_text"] or library == "" else library), row["name"]
    # The options the command had before Python did.
    for name in ("spectral_binning", "class_weights", "sample_per_class", "augment", "continuum_removal", "dropout",
                 "input_noise", "crop_size", "lr_schedule", "weight_decay", "train_per_class", "val_per_class",
                 "spatial", "feature", "trees"):
        assert name in names, (command, name)
    assert ("warm_start_epochs" in names) == (command == "train_spt")
    assert ("model" in names) == (command == "train") and ("classical" in names) == (command == "train_spt")


def test_keywords_are_checked_by_name_and_type(scene_files, tmp_path):
    cube, gt = scene_files
    with pytest.raises(TypeError, match="unexpected keyword argument 'epoch'"):
        tp.train(cube, gt, tmp_path / "a", epoch=3)
    with pytest.raises(TypeError, match="warm_start_epochs"):
        tp.train(cube, gt, tmp_path / "a", warm_start_epochs=3)  # train_spt's alone
    with pytest.raises(TypeError, match="dropout must be a real number"):
        tp.train(cube, gt, tmp_path / "a", dropout="0.1")
    with pytest.raises(TypeError, match="augment must be True or False"):
        tp.train(cube, gt, tmp_path / "a", augment=1)
    with pytest.raises(ValueError, match="dropout must lie in \\[0, 0.999\\], got 1.5"):
        tp.train(cube, gt, tmp_path / "a", dropout=1.5)
    with pytest.raises(ValueError, match="class_weights must be 'none', 'balanced' or 'effective'"):
        tp.train(cube, gt, tmp_path / "a", class_weights="inverse")
    assert not (tmp_path / "a").exists()


def test_the_commands_newer_options_from_python_reach_the_run_and_its_settings(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    tiny = {k: v for k, v in TINY.items() if k not in ("leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state")}
    given = dict(class_weights="balanced", sample_per_class=8, augment=True, continuum_removal=False, dropout=0.1,
                 input_noise=0.01, lr_schedule="cosine", weight_decay=0.0, spectral_binning=2)
    metrics = tp.train(cube, gt, tmp_path / "py", **tiny, **given)
    settings = metrics["settings"]
    for name, value in given.items():
        assert settings[name] == value, name
    # The command with the same options gives the same run, history and all.
    flags = ["--augment", "--no-continuum-removal"]
    args = [f"--{k}={v}" for k, v in {**tiny, **given}.items() if k not in ("augment", "continuum_removal")]
    command = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, *args, *flags, "--out-dir",
                              str(tmp_path / "cli")], capture_output=True, text=True)
    assert command.returncode == 0, command.stderr
    assert json.loads((tmp_path / "cli" / "run.json").read_text())["settings"] == \
        json.loads((tmp_path / "py" / "run.json").read_text())["settings"]
    assert (tmp_path / "py" / "training_history.csv").read_bytes() == \
        (tmp_path / "cli" / "training_history.csv").read_bytes()
