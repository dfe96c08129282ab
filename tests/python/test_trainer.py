"""The dataset and the tree trainer from Python: records, errors, printing, Ctrl-C."""

import contextlib
import io
import os
import signal
import threading
import time

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from tovra.datasets.cubeset import HyperspectralDataset, _find_keys
from tovra.rssp import treefit
from tovra.rssp.routehead import SSSRRouter, train_router
from tovra.rssp.ssmwarm import pretrain_ssm
from tovra.rssp.treefit import (NodeDataset, _colorize_metric, _elapsed_str, compute_node_metrics, get_node_epochs,
                                train_node, train_tree)

TINY_NODE = dict(base_epochs=4, val_interval=2, num_forests=1, leaf_forests=1, base_filters=4, num_filters=2,
                 num_blocks=1, device="cpu")


def test_the_dataset_is_a_torch_dataset_and_prints_to_sys_stdout(scene_files):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ds = HyperspectralDataset(*scene_files, split="val")
    assert out.getvalue() == f"val: {len(ds.val_coords)} pixels across 4 classes\n"
    assert len(ds) == 1 and ds.num_bands == 12 and ds.num_classes == 5
    assert isinstance(ds.train_coords, np.ndarray) and ds.train_coords.dtype == np.int64
    assert ds.coords is ds.val_coords
    data, mask = ds[5]
    assert data is ds.data and mask is ds.split_mask and tuple(data.shape) == (12, 32, 32)
    for workers in (0, 2):
        batches = list(DataLoader(ds, batch_size=1, num_workers=workers))
        assert len(batches) == 1
        x, y = batches[0]
        assert tuple(x.shape) == (1, 12, 32, 32) and torch.equal(y[0], ds.split_mask)


def test_the_split_is_numpys(scene_files):
    import scipy.io
    ds = HyperspectralDataset(*scene_files, seed=7)
    labels = ds.labels.numpy()
    pixels = np.argwhere(labels > 0)
    np.random.seed(7)
    train = []
    for c in range(1, ds.num_classes):
        rows = pixels[labels[pixels[:, 0], pixels[:, 1]] == c]
        np.random.shuffle(rows)
        train.append(rows[:max(1, int(len(rows) * 0.2))])
    assert np.array_equal(np.concatenate(train), ds.train_coords)
    assert scipy.io.loadmat(scene_files[1]) is not None


def test_dataset_errors_are_value_and_key_errors(scene_files, tmp_path):
    with pytest.raises(ValueError, match="^split must be 'train', 'val', or 'test'. Got: 'dev'$"):
        HyperspectralDataset(*scene_files, split="dev")
    with pytest.raises(KeyError, match="has no variable 'nope'"):
        HyperspectralDataset(*scene_files, data_key="nope", labels_key="sample_scene_gt")
    with pytest.raises(TypeError, match="train_ratio"):
        HyperspectralDataset(*scene_files, train_ratio="0.2")
    with pytest.raises(FileNotFoundError, match="missing.mat.: no such file"):
        HyperspectralDataset(tmp_path / "missing.mat", scene_files[1])


def test_find_keys_reads_a_loadmat_mapping():
    mat = {"__header__": b"x", "cube": np.zeros((2, 2, 3)), "gt": np.zeros((2, 2)), "late": np.zeros((4, 4))}
    assert _find_keys(mat) == ("cube", "late")
    with pytest.raises(ValueError) as error:
        _find_keys({"__header__": b"x", "a": np.zeros(3), "b": np.zeros((2, 2))})
    assert str(error.value) == ("Could not auto-detect keys.\nAvailable: ['a', 'b']\n"
                                "Pass manually: HyperspectralDataset(..., data_key='...', labels_key='...')")
    with pytest.raises(TypeError, match="mat"):
        _find_keys([("a", 1)])


def test_node_dataset_metrics_and_progress():
    labels = torch.tensor([[3, 7, 12, 5], [0, 12, 7, 3]])
    data = torch.randn(2, 2, 4)
    coords = np.array([[0, 0], [0, 1], [0, 2], [0, 3], [1, 1]])
    ds = NodeDataset(data, labels, [12, 3, 7], coords)
    assert ds.data is data
    assert ds.global_to_local == {3: 1, 7: 2, 12: 3} and ds.local_to_global == {1: 3, 2: 7, 3: 12}
    assert ds.num_classes == 4 and ds.num_pixels == 4 and len(ds) == 1
    assert ds.split_mask.tolist() == [[1, 2, 3, 0], [0, 3, 0, 0]]

    target = torch.tensor([[[1, 1, 2, 0]]])
    pred = torch.nn.functional.one_hot(torch.tensor([[[1, 2, 2, 0]]]), 3).permute(0, 3, 1, 2).float()
    oa, miou, dice, precision, recall, aa, kappa = compute_node_metrics(pred, target, 3)
    assert oa == pytest.approx(2 / 3) and aa == pytest.approx(0.75) and miou == pytest.approx(0.5)
    assert compute_node_metrics(pred, torch.zeros_like(target), 3) == (0.0,) * 7

    assert _elapsed_str(time.time() - 3725.4) == "1h 2m 5s"
    assert _colorize_metric("mIoU", 0.91234).endswith("mIoU 0.9123" + treefit_reset())
    with pytest.raises(TypeError, match="name"):
        _colorize_metric(1, 0.5)
    assert [get_node_epochs(400, [0] * k, 16) for k in (16, 12, 8, 5, 2)] == [400, 300, 200, 200, 200]


def treefit_reset():
    from tovra.utils.display import RESET
    return RESET


def test_train_node_returns_its_record_with_the_keys_in_order(scene_files, tmp_path):
    ds = HyperspectralDataset(*scene_files)
    fp_map = torch.randn(32, 32, 8)
    node = {"classes": [1, 2, 3, 4], "left": {"classes": [1, 2], "left": None, "right": None},
            "right": {"classes": [3, 4], "left": None, "right": None}}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        trained = train_node(node, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, fp_map, ssm_d_model=8,
                             out_dir=tmp_path, **TINY_NODE)
    assert list(trained) == ["forests", "router_state", "node_classes", "num_classes", "num_bands", "num_filters",
                             "num_blocks", "base_filters", "d_model"]
    forest = trained["forests"][0]
    assert list(forest) == ["state_dict", "global_to_local", "local_to_global", "num_classes", "num_bands",
                            "num_filters", "num_blocks", "base_filters"]
    assert forest["global_to_local"] == {1: 1, 2: 2, 3: 3, 4: 4}
    assert next(iter(forest["state_dict"])) == "spectral_3d.stack.0.block.0.weight"
    assert list(trained["router_state"]) == ["head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"]
    assert "== Node 'root' ==" in out.getvalue() and "Router trained." in out.getvalue()
    assert (tmp_path / "training_history.csv").read_bytes().startswith(b"node_id,forest_idx,epoch,loss")
    # A member's network is rebuilt from its five numbers.
    from tovra.models.cubenet import HyperspectralNet
    net = HyperspectralNet(forest["num_bands"], forest["num_classes"], forest["num_filters"], forest["num_blocks"],
                           forest["base_filters"])
    net.load_state_dict(forest["state_dict"])

    with pytest.raises(TypeError, match="node must be a mapping"):
        train_node([1, 2], ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, **TINY_NODE)
    with pytest.raises(KeyError, match="left"):
        train_node({"classes": [1, 2]}, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, **TINY_NODE)
    with pytest.raises(ValueError, match="val_interval must be at least 1"):
        train_node(node, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, **{**TINY_NODE,
                                                                                          "val_interval": 0})


def test_train_tree_names_nodes_by_their_path(scene_files):
    ds = HyperspectralDataset(*scene_files)
    tree = {"classes": [1, 2, 3, 4], "left": {"classes": [1, 2], "left": {"classes": [1], "left": None,
                                                                           "right": None},
                                              "right": {}},
            "right": {"classes": [3], "left": None, "right": None}}
    with contextlib.redirect_stdout(io.StringIO()):
        trained = train_tree(tree, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, **TINY_NODE)
    assert list(trained) == ["root", "root_L"]
    assert trained["root"]["router_state"] is None


def test_a_tree_nested_past_the_bound_is_refused_not_recursed(scene_files):
    # 30,000 levels crashed the process (a recursion per level); the bound is 256.
    ds = HyperspectralDataset(*scene_files)
    node = {"classes": [1], "left": None, "right": None}
    for _ in range(30000):
        node = {"classes": [1], "left": node, "right": None}
    with pytest.raises(ValueError, match="the class tree nests deeper than 256 levels"):
        train_tree(node, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, **TINY_NODE)


def test_routers_and_encoders_come_back_as_modules(scene_files, tmp_path):
    ds = HyperspectralDataset(*scene_files)
    node = {"left": {"classes": [1, 2]}, "right": {"classes": [3, 4]}}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        router = train_router(node, ds.labels, ds.train_coords, ds.val_coords, torch.randn(32, 32, 8), d_model=8,
                              epochs=60, device="cpu")
        encoder = pretrain_ssm(ds.data, ds.labels, ds.train_coords, ds.val_coords, d_model=8, d_state=4, epochs=10,
                               device="cpu", save_path=str(tmp_path / "ssm.pt"))
    assert isinstance(router, SSSRRouter) and not router.training and router.d_model == 8
    assert "    Router: train_acc=" in out.getvalue()
    assert "SSM pre-trained | Best Val Acc: " in out.getvalue()
    saved = torch.load(tmp_path / "ssm.pt")
    assert list(saved) == list(encoder.state_dict())
    assert tuple(encoder(torch.randn(3, 12, 1, 1)).shape) == (3, 8, 1, 1)
    assert train_router(node, ds.labels, ds.train_coords[:3], ds.val_coords, torch.randn(32, 32, 8), d_model=8,
                        device="cpu") is None


def test_ctrl_c_stops_a_long_call_promptly(scene_files):
    # Python's own Ctrl-C handler must be the one in place (a test that left another would make
    # the call below run to its end).
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    ds = HyperspectralDataset(*scene_files)
    node = {"classes": [1, 2, 3, 4], "left": None, "right": None}
    done = threading.Event()

    def interrupt():
        # Ctrl-C after a second, and again every 5 s while the call runs: one that went missing
        # fails the time check below instead of leaving the call to run its 20,000 epochs.
        if done.wait(1.0):
            return
        for _ in range(12):
            os.kill(os.getpid(), signal.SIGINT)
            if done.wait(5.0):
                return

    sender = threading.Thread(target=interrupt)
    sender.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            with contextlib.redirect_stdout(io.StringIO()):
                train_node(node, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None,
                           **{**TINY_NODE, "base_epochs": 20000, "patience": 10 ** 9})
    finally:
        done.set()
        sender.join()
    assert time.monotonic() - started < 30
