"""Fixtures of the Python tests: the package from the build tree, tiny scenes, the tovra
command. CTest runs these with PYTHONPATH at <build>/python and TOVRA_BIN at the command."""

import os
import signal
import subprocess
import sys

import pytest
import torch

# A test run started in the background of a shell (`cmd &` without job control) inherits
# Ctrl-C ignored, and Python then leaves it ignored; the tests of Ctrl-C need Python's own
# handler, as an interactive session has it.
signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def one_thread():
    # Results are compared bit for bit with the command, which runs one thread here.
    import tovra
    tovra.set_threads(1)
    torch.manual_seed(0)
    yield


@pytest.fixture(scope="session")
def scene_files(tmp_path_factory):
    """tovra's sample scene at 32 × 32 pixels, 12 bands and 4 classes: (cube file, label file)."""
    from tovra.data import write_sample_scene
    folder = tmp_path_factory.mktemp("scene")
    return write_sample_scene(folder, height=32, width=32, bands=12, classes=4)


@pytest.fixture(scope="session")
def tovra_bin():
    path = os.environ.get("TOVRA_BIN")
    if not path or not os.path.exists(path):
        pytest.skip("TOVRA_BIN does not name the tovra command (CTest sets it)")
    return path


def run_python(*args, **kwargs):
    """Runs `python3 <args>` with this interpreter and environment; returns the completed process."""
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, **kwargs)


# A tiny budget shared by the command and Python runs.
# The library's own learning rate, early-stop settings and precision, given to the command
# too (its defaults are a CPU budget of their own), so that both run the same.
TINY = dict(epochs=4, val_interval=2, ensembles=1, leaf_ensembles=1, base_filters=4, num_filters=2, num_blocks=1,
            ssm_epochs=2, ssm_d_model=8, ssm_d_state=4, threads=1, device="cpu", lr=0.0001, patience=50, min_epochs=40,
            precision="float32")


def tiny_cli_args(tree=True):
    args = []
    for key, value in TINY.items():
        if not tree and key in ("leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state"):
            continue
        args += ["--" + key, str(value)]
    return args
