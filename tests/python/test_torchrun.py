"""torchrun as the launcher: `torchrun --nproc-per-node 2 --no-python tovra train_spt ...` trains
the model that `tovra train_spt --workers 2` trains, bit for bit.

torchrun's agent serves the ranks' store itself (TORCHELASTIC_USE_AGENT_STORE), so rank 0
joins it as a client instead of serving one. Debian's torchrun (1.13) fails on Python 3.11
before it starts anything; the test runs where torch 2.x brings its own.
"""

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from conftest import tiny_cli_args


TORCHRUN = Path(sys.executable).with_name("torchrun")
pytestmark = [
    pytest.mark.skipif(int(torch.__version__.split(".")[0]) < 2,
                       reason=f"torchrun of torch {torch.__version__} does not start on Python 3.11; torch 2.x's does"),
    pytest.mark.skipif(not TORCHRUN.exists(), reason=f"no torchrun beside {sys.executable}"),
]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tensors(value, prefix=""):
    """Every tensor inside a loaded model.pt, by its path of keys."""
    if isinstance(value, torch.Tensor):
        yield prefix, value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from _tensors(item, f"{prefix}/{key}")
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            yield from _tensors(item, f"{prefix}/{i}")


def test_torchrun_trains_what_two_local_workers_train(scene_files, tovra_bin, tmp_path):
    torchrun = str(TORCHRUN)
    cube, gt = (str(p) for p in scene_files)
    # Two members a node, so that the ranks share every node's jobs.
    tiny = tiny_cli_args()
    for option in ("--ensembles", "--leaf_ensembles"):
        tiny[tiny.index(option) + 1] = "2"
    args = ["train_spt", "--data", cube, "--gt", gt, *tiny]
    env = {k: v for k, v in os.environ.items() if k not in ("MASTER_ADDR", "MASTER_PORT", "WORLD_SIZE", "RANK")}

    local = subprocess.run([tovra_bin, *args, "--workers", "2", "--out-dir", str(tmp_path / "local")],
                           capture_output=True, text=True, env=env, timeout=600)
    assert local.returncode == 0, local.stderr

    launched = subprocess.run([torchrun, "--nproc-per-node", "2", "--master-addr", "127.0.0.1",
                               "--master-port", str(_free_port()), "--no-python", tovra_bin, *args,
                               "--out-dir", str(tmp_path / "torchrun")],
                              capture_output=True, text=True, env=env, timeout=600)
    assert launched.returncode == 0, launched.stdout[-3000:] + launched.stderr[-3000:]
    assert "jobs for 2 ranks" in launched.stdout, launched.stdout[-2000:]  # one run over two ranks

    a, b = tmp_path / "local", tmp_path / "torchrun"
    assert (a / "training_history.csv").read_bytes() == (b / "training_history.csv").read_bytes()
    ours = dict(_tensors(torch.load(a / "model.pt")))
    theirs = dict(_tensors(torch.load(b / "model.pt")))
    assert ours.keys() == theirs.keys() and len(ours) > 0
    for name, tensor in ours.items():
        assert tensor.dtype == theirs[name].dtype and torch.equal(tensor, theirs[name]), name
    assert (a / "ssmwarmed.pt").read_bytes() == (b / "ssmwarmed.pt").read_bytes()
