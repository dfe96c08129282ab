"""Whole runs from Python: the same run folder as the command, models, prediction, scores."""

import contextlib
import io
import json
import os
import signal
import subprocess
import threading

import pytest
import torch

import tovra.pipeline as tp
from conftest import TINY, tiny_cli_args
from tovra.datasets.cubeset import HyperspectralDataset
from tovra.rssp.treefit import train_node


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def same_weights(a, b):
    assert list(a["nodes"]) == list(b["nodes"])
    for name in a["nodes"]:
        for fa, fb in zip(a["nodes"][name]["forests"], b["nodes"][name]["forests"]):
            for key, value in fa["state_dict"].items():
                assert torch.equal(value, fb["state_dict"][key]), (name, key)


def test_a_python_run_writes_what_the_command_writes(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    command = subprocess.run([tovra_bin, "train_spt", "--data", cube, "--gt", gt, *tiny_cli_args(),
                              "--out-dir", str(tmp_path / "cli")], capture_output=True, text=True)
    assert command.returncode == 0, command.stderr
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        metrics = tp.train_spt(cube, gt, tmp_path / "py", budget="cpu", **TINY)
    assert "Test split" in out.getvalue()

    listing = lambda root: sorted(str(p.relative_to(root)) for p in root.rglob("*"))  # noqa: E731
    assert listing(tmp_path / "py") == listing(tmp_path / "cli")
    for name in ("training_history.csv", "tree.json", "split.json"):
        assert (tmp_path / "py" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes(), name
    cli_metrics = json.loads((tmp_path / "cli" / "metrics.json").read_text())
    assert metrics["results"] == cli_metrics["results"]
    assert metrics["settings"] == cli_metrics["settings"]
    same_weights(torch.load(tmp_path / "py" / "model.pt"), torch.load(tmp_path / "cli" / "model.pt"))

    # Load, predict, score.
    model = tp.load_model(tmp_path / "py" / "model.pt")
    assert model.kind == "train_spt" and model.order[0] == "root" and model.scene["num_bands"] == 12
    prediction = quiet(model.predict, cube, device="cpu")
    assert prediction.shape == (32, 32) and prediction.dtype == torch.int64
    again, scores = quiet(tp.predict, model, cube, tmp_path / "p.mat", gt=gt, device="cpu", threads=1)
    assert torch.equal(again, prediction)
    with pytest.raises(ValueError, match="mode must be 'tree', 'root' or 'classical'"):
        model.predict(cube, mode="leaf", device="cpu")
    assert (tmp_path / "p_metrics.json").exists()
    scene = quiet(tp.load_scene, cube, gt)
    ours = tp.score(prediction, scene.labels, scene.test_coords)
    assert ours == metrics["results"]["tree"]
    assert 0.0 <= ours["OA"] <= 1.0 and ours["pixels"] == len(scene.test_coords)
    # The classical model trained beside the tree predicts as the run scored it.
    assert model.classical["kind"] == "svm" and model.classical["spatial"] == 5
    beside = quiet(model.predict, cube, mode="classical", device="cpu")
    assert tp.score(beside, scene.labels, scene.test_coords) == metrics["results"]["classical"]


def test_classical_models_from_python_are_the_commands(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    for model, spatial in (("svm", 3), ("rf", 1)):
        command = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, "--model", model, "--spatial",
                                  str(spatial), "--threads", "1", "--out-dir", str(tmp_path / f"cli_{model}")],
                                 capture_output=True, text=True)
        assert command.returncode == 0, command.stderr
        metrics = quiet(tp.train, cube, gt, tmp_path / f"py_{model}", budget="cpu", model=model, spatial=spatial,
                        threads=1)
        cli_metrics = json.loads((tmp_path / f"cli_{model}" / "metrics.json").read_text())
        assert metrics["results"] == cli_metrics["results"] and list(metrics["results"]) == ["classical"]
        assert metrics["settings"] == cli_metrics["settings"] and metrics["settings"]["model"] == model
        loaded = tp.load_model(tmp_path / f"py_{model}" / "model.pt")
        assert loaded.kind == model and loaded.order == [] and loaded.classical["spatial"] == spatial
        prediction = quiet(loaded.predict, cube)
        scene = quiet(tp.load_scene, cube, gt)
        assert tp.score(prediction, scene.labels, scene.test_coords) == metrics["results"]["classical"]
        # model.pt opens in plain PyTorch: the SVM's arrays, the forest's XGBoost bytes.
        bundle = torch.load(tmp_path / f"py_{model}" / "model.pt")
        part = bundle["classical"]
        assert bundle["kind"] == model and bundle["nodes"] == {} and part["kind"] == model
        if model == "svm":
            features = {"stacked": 24, "mean": 12}[part["feature"]]  # a stacked SVM may choose the mean alone
            assert part["svm"]["support_vectors"].shape[1] == features and part["forest"] is None
        else:
            assert part["forest"]["booster"].dtype == torch.uint8 and part["svm"] is None
    with pytest.raises(ValueError, match="model must be 'net', 'svm' or 'rf', got 'knn'"):
        quiet(tp.train, cube, gt, tmp_path / "bad", model="knn")
    with pytest.raises(ValueError, match="spatial must be an odd window size of 1 to 4095 pixels, got 4"):
        quiet(tp.train, cube, gt, tmp_path / "bad", model="svm", spatial=4)


def test_training_by_tiles_from_python_is_the_commands(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    command = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, *tiny_cli_args(tree=False),
                              "--tile-size", "16", "--tile-halo", "16", "--out-dir", str(tmp_path / "cli")],
                             capture_output=True, text=True)
    assert command.returncode == 0, command.stderr
    tiny = {k: v for k, v in TINY.items() if k not in ("leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state")}
    metrics = quiet(tp.train, cube, gt, tmp_path / "py", budget="cpu", tile_size=16, tile_halo=16, **tiny)
    assert metrics["settings"]["tile_size"] == 16 and metrics["settings"]["tile_halo"] == 16
    assert (tmp_path / "py" / "training_history.csv").read_bytes() == \
        (tmp_path / "cli" / "training_history.csv").read_bytes()
    with pytest.raises(ValueError, match="tile_size must be 0 or positive"):
        quiet(tp.train, cube, gt, tmp_path / "bad", tile_size=-1, **tiny)


def test_a_node_trained_from_python_equals_the_commands(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    # The library's plain step: one whole-scene step an epoch, as train_node takes by default.
    plain = ["--spectral-binning", "1", "--class-weights", "none", "--sample-per-class", "0", "--no-augment",
             "--lr-schedule", "plateau", "--dropout", "0.3", "--continuum-removal"]
    command = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, *tiny_cli_args(tree=False), *plain,
                              "--out-dir", str(tmp_path / "cli")], capture_output=True, text=True)
    assert command.returncode == 0, command.stderr
    ds = quiet(HyperspectralDataset, cube, gt)
    node = {"classes": [1, 2, 3, 4], "left": None, "right": None}
    trained = quiet(train_node, node, ds.data, ds.labels, 4, ds.train_coords, ds.val_coords, None, base_epochs=4,
                    val_interval=2, num_forests=1, base_filters=4, num_filters=2, num_blocks=1, device="cpu")
    bundle = torch.load(tmp_path / "cli" / "model.pt")
    cli_member = bundle["nodes"]["root"]["forests"][0]["state_dict"]
    ours = trained["forests"][0]["state_dict"]
    assert list(ours) == list(cli_member)
    for key in ours:
        assert torch.equal(ours[key], cli_member[key]), key


def test_ctrl_c_leaves_finished_nodes_and_resume_completes_the_run(scene_files, tmp_path):
    cube, gt = scene_files
    out = tmp_path / "run"
    budget = {**TINY, "epochs": 400, "patience": 10 ** 6}

    def interrupt_after_root():
        while not (out / "checkpoints" / "root.pt").exists():
            if stop.wait(0.05):
                return
        os.kill(os.getpid(), signal.SIGINT)

    stop = threading.Event()
    watcher = threading.Thread(target=interrupt_after_root)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            quiet(tp.train_spt, cube, gt, out, **budget)
    finally:
        stop.set()
        watcher.join()
    root = torch.load(out / "checkpoints" / "root.pt")
    assert list(root)[0] == "forests"
    assert not (out / "model.pt").exists()
    with pytest.raises(RuntimeError, match="already holds a run"):
        quiet(tp.train_spt, cube, gt, out, **budget)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        tp.train_spt(cube, gt, out, resume=True, **{**budget, "epochs": 400})
    assert "'root' restored from its checkpoint" in printed.getvalue()
    assert (out / "model.pt").exists()


def test_a_split_by_counts_from_python_is_the_commands(scene_files, tovra_bin, tmp_path):
    cube, gt = scene_files
    counts = ["--train-per-class", "4", "--val-per-class", "2"]
    command = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, *tiny_cli_args(tree=False), *counts,
                              "--out-dir", str(tmp_path / "cli")], capture_output=True, text=True)
    assert command.returncode == 0, command.stderr
    tiny = {k: v for k, v in TINY.items() if k not in ("leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state")}
    metrics = quiet(tp.train, cube, gt, tmp_path / "py", budget="cpu", train_per_class=4, val_per_class=2, **tiny)
    assert (tmp_path / "py" / "split.json").read_bytes() == (tmp_path / "cli" / "split.json").read_bytes()
    assert metrics["split"]["mode"] == "per_class" and metrics["split"]["train_per_class"] == 4
    scene = quiet(tp.load_scene, cube, gt, train_per_class=4, val_per_class=2)
    assert len(scene.train_coords) == 4 * len(scene.classes) and len(scene.val_coords) == 2 * len(scene.classes)
    with pytest.raises(ValueError, match="val_per_class must be at least 1"):
        quiet(tp.train, cube, gt, tmp_path / "bad", train_per_class=4, val_per_class=0, **tiny)


def test_bad_arguments_name_what_is_wrong(scene_files, tmp_path):
    cube, gt = scene_files
    with pytest.raises(TypeError, match="epochs"):
        tp.train(cube, gt, tmp_path / "a", epochs="10")
    with pytest.raises(ValueError, match="loss must be one of"):
        tp.train(cube, gt, tmp_path / "b", loss="hinge")
    assert not (tmp_path / "b" / "run.json").exists()


def test_a_geotiff_scene_in_and_a_georeferenced_map_out(scene_files, tmp_path):
    gdal = pytest.importorskip("osgeo.gdal", reason="python3-gdal is not installed")
    import scipy.io
    cube_file, gt_file = scene_files
    cube = next(v for k, v in scipy.io.loadmat(cube_file).items() if not k.startswith("__"))
    labels = next(v for k, v in scipy.io.loadmat(gt_file).items() if not k.startswith("__"))
    transform = (300000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0)
    srs = gdal.osr.SpatialReference()
    srs.ImportFromEPSG(32632)

    def geotiff(path, planes, kind):
        d = gdal.GetDriverByName("GTiff").Create(str(path), planes[0].shape[1], planes[0].shape[0], len(planes), kind)
        d.SetGeoTransform(transform)
        d.SetProjection(srs.ExportToWkt())
        for k, plane in enumerate(planes):
            d.GetRasterBand(k + 1).WriteArray(plane)
        d.FlushCache()

    geotiff(tmp_path / "cube.tif", [cube[:, :, k] for k in range(cube.shape[2])], gdal.GDT_Int16)
    geotiff(tmp_path / "gt.tif", [labels], gdal.GDT_Byte)
    tiny = {k: v for k, v in TINY.items() if k not in ("leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state")}
    quiet(tp.train, tmp_path / "cube.tif", tmp_path / "gt.tif", tmp_path / "run", **tiny)
    prediction, scores = quiet(tp.predict, tmp_path / "run" / "model.pt", tmp_path / "cube.tif", tmp_path / "map.tif",
                               gt=tmp_path / "gt.tif", probabilities=tmp_path / "probs.tif", device="cpu", threads=1)
    written = gdal.Open(str(tmp_path / "map.tif"))
    assert written.GetGeoTransform() == transform
    assert gdal.osr.SpatialReference(wkt=written.GetProjection()).IsSame(srs)
    band = written.GetRasterBand(1)
    assert band.GetColorTable() is not None and band.GetNoDataValue() == 0
    assert (band.ReadAsArray() == prediction.numpy()).all()
    probs = gdal.Open(str(tmp_path / "probs.tif"))
    assert probs.RasterCount == 4 and probs.GetGeoTransform() == transform
    assert scores["results"]["all_labelled"]["pixels"] == int((labels > 0).sum())


def test_the_commands_budget_from_python_and_a_model_from_the_runs_records(scene_files, tmp_path):
    cube, gt = scene_files
    # budget="cpu" fills what is not given with the command's budget; what is given wins.
    given = {k: v for k, v in TINY.items() if k not in ("lr", "patience", "min_epochs", "precision")}
    # No classical model beside the tree: the records below hold none, and the run's tree
    # decisions would weigh its opinion.
    metrics = quiet(tp.train_spt, cube, gt, tmp_path / "run", budget="cpu", classical="none", **given)
    settings = metrics["settings"]
    assert (settings["lr"], settings["patience"], settings["min_epochs"]) == (0.001, 1000, 20)
    assert (settings["epochs"], settings["val_interval"]) == (TINY["epochs"], TINY["val_interval"])
    library = tp._budget_values(None, tp._core.pipeline.TreeTrainOptions)
    assert library == {} and tp._budget_values("cpu", tp._core.pipeline.TrainOptions)["lr"] == 0.001
    assert "leaf_ensembles" not in tp._budget_values("cpu", tp._core.pipeline.TrainOptions)
    with pytest.raises(ValueError, match="budget must be 'cpu'"):
        tp.train(cube, gt, tmp_path / "bad", budget="gpu")

    # The run's own records, made a model again, predict what its model.pt predicts.
    from tovra.models.spectral_ssm import SpectralSSMEncoder
    from tovra.rssp import build_tree
    bundle = torch.load(tmp_path / "run" / "model.pt")
    scene = quiet(tp.load_scene, cube, gt)
    encoder = SpectralSSMEncoder(bundle["encoder"]["d_model"], bundle["encoder"]["d_state"])
    encoder.load_state_dict(bundle["encoder"]["state_dict"])
    assert build_tree(scene.data, scene.labels, scene.train_coords) == bundle["tree"]
    model = quiet(tp.model_from_records, dict(bundle["nodes"]), bundle["tree"], scene.data, scene.labels,
                  scene.val_coords, encoder=encoder, map_filter=settings["map_filter"],
                  map_filter_eps=settings.get("map_filter_eps", 0.01))
    saved = tp.load_model(tmp_path / "run" / "model.pt")
    assert model.kind == "train_spt" and model.order == saved.order and model.path is None
    for mode in ("tree", "root"):
        ours = quiet(model.predict, scene.data, mode=mode, device="cpu")
        assert torch.equal(ours, quiet(saved.predict, scene.data, mode=mode, device="cpu")), mode
    scores = quiet(model.score, scene.data, scene.labels, scene.test_coords, device="cpu")
    assert scores == metrics["results"]["tree"]
    with pytest.raises(ValueError, match="save\\(\\) it first"):
        tp.predict(model, cube)
    model.save(tmp_path / "again.pt")
    assert torch.equal(quiet(tp.load_model(tmp_path / "again.pt").predict, cube, device="cpu"),
                       quiet(saved.predict, cube, device="cpu"))
    with pytest.raises(ValueError, match="no trained 'root' node"):
        tp.model_from_records({}, bundle["tree"], scene.data, scene.labels, scene.val_coords)


def test_visualize_from_python_draws_what_the_command_draws(scene_files, tmp_path):
    cube, gt = scene_files
    out = tmp_path / "pictures"
    # The label map stands in for a prediction: the error map is then all correct.
    written = quiet(tp.visualize, out, pred=gt, pred_key="sample_scene_gt", gt=gt, data=cube, bands=[1, 2, 3])
    assert sorted(p.name for p in written) == ["errors.png", "false_colour.png", "ground_truth.png", "prediction.png"]
    for p in written:
        assert p.parent == out and p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(ValueError, match="band 99 is outside 0"):
        quiet(tp.visualize, out, data=cube, bands=[0, 1, 99])
    with pytest.raises(ValueError, match="nothing to draw"):
        tp.visualize(out)
