"""Whole runs from Python: what `tovra train`, `tovra train_spt` and `tovra predict` do.

    import tovra.pipeline as tp
    metrics = tp.train_spt("SalinasA_corrected.mat", "SalinasA_gt.mat", "runs/a", epochs=100)
    model = tp.load_model("runs/a/model.pt")
    prediction = model.predict("SalinasA_corrected.mat")          # (H, W) class ids
    scores = tp.score(prediction, labels)                          # OA, AA, kappa, mIoU, ...

The runs call the same library functions as the command, write the same run folder (model.pt,
training_history.csv, tree.json, split.mat, metrics.json, checkpoints/ ...) and print the same
progress; the keyword arguments are the command's options with underscores. Ctrl-C stops a
run with KeyboardInterrupt between epochs; finished nodes stay in checkpoints/ and
`resume=True` continues the run.
"""

import inspect

import torch

from tovra import _check, _core, _runtime

_TRAIN = _core.pipeline.TrainOptions()
_PREDICT = _core.pipeline.PredictOptions()


# The run parameters (include/tovra/pipeline/parameters.h): the keywords of train() and
# train_spt(), their defaults and budget, their types, and the C++ fields they set.
_PARAMETERS = _core.pipeline.parameters()
_POSITIONAL = ("data", "gt", "out_dir")
_BUDGETS = (None, "library", "cpu")
_COMMANDS = {_core.pipeline.TrainOptions: "train", _core.pipeline.TreeTrainOptions: "train_spt"}


def _keywords(command):
    """The keyword parameters of `command`'s function with their Python defaults: None where
    the library's default is "unset", "detected" or the machine's."""
    keywords = []
    for row in _PARAMETERS:
        if not row["python"] or command not in row["default"] or row["name"] in _POSITIONAL:
            continue
        default = row["default"][command]
        if row["default_text"] or default == "":
            default = None
        keywords.append((row, default))
    return keywords


def _budget_values(budget, options_class):
    if budget not in _BUDGETS:
        raise ValueError(f"budget must be 'cpu' (the tovra command's) or 'library' (or None: the library's own), "
                         f"got {budget!r}")
    if budget != "cpu":
        return {}
    command = _COMMANDS[options_class]
    return {row["name"]: row["budget"][command] for row, _ in _keywords(command) if command in row["budget"]}


def _checked(row, value):
    name, kind = row["name"], row["kind"]
    if row["path"]:
        return _check.path(name, value)
    if kind == "integer":
        return _check.integer(name, value)
    if kind == "real":
        return _check.real(name, value)
    if kind == "optional real":
        return _check.optional(_check.real, name, value)
    if kind == "flag":
        return _check.flag(name, value)
    value = _check.text(name, value)
    return _runtime.resolve(name, value) if name == "device" and value != "auto" else value


def _run_function(command, options_class, run, doc):
    """train() or train_spt(): data, gt and out_dir, then `budget` and the command's keywords."""
    keywords = _keywords(command)

    def function(data, gt, out_dir, *, budget=None, **given):
        for keyword, value in _budget_values(budget, options_class).items():
            given.setdefault(keyword, value)
        o = options_class()
        for name, value in zip(_POSITIONAL, (data, gt, out_dir)):
            _core.pipeline.set_parameter(o, name, _check.path(name, value))
        for row, default in keywords:
            value = given.pop(row["name"], default)
            if value is None and default is None:
                continue  # the library's own: unset, detected, or the CPUs this process may run on
            _core.pipeline.set_parameter(o, row["name"], _checked(row, value))
        if given:
            raise TypeError(f"{command}() got an unexpected keyword argument {next(iter(given))!r}")
        with _runtime.cached_memory_released():
            return run(o)

    P = inspect.Parameter
    parameters = [P(name, P.POSITIONAL_OR_KEYWORD) for name in _POSITIONAL]
    parameters.append(P("budget", P.KEYWORD_ONLY, default=None))
    parameters += [P(row["name"], P.KEYWORD_ONLY, default=default) for row, default in keywords]
    lines = []
    for row, default in keywords:
        said = row["default_text"] or repr(default)
        budget = f"; budget='cpu': {row['budget'][command]!r}" if command in row["budget"] else ""
        lines.append(f"    {row['name']} ({said}{budget}): {row['help']}")
    function.__name__ = function.__qualname__ = command
    function.__module__ = __name__
    function.__signature__ = inspect.Signature(parameters)
    function.__doc__ = doc + "\n\nKeywords (docs/cli.md has them with the command's spellings):\n" + "\n".join(lines)
    return function


train = _run_function("train", _core.pipeline.TrainOptions, _core.pipeline.run_training, """\
`tovra train`: one ensemble over all classes of the scene in `data` (cube) and `gt`
(labels), written into `out_dir`. Returns the run's metrics.json as a dict (summary.json
for runs > 1). The keywords are the command's options with underscores, with the library's
defaults, the long GPU-scale budget (300 epochs, lr 1e-4, 5 members, ...); budget="cpu"
starts from the tovra command's measured CPU budget instead (lr 1e-3, 100 epochs, validation
every 10, patience 30 after 20, one member, bf16), and keywords given still win. `split`
names a split file to use; threads=None uses the CPUs this process may run on
(tovra.default_threads()). With `tile_size`, training steps, validation and the evaluation
run over tiles of that size (memory bounded by the tile; `tile_halo` pixels of context, -1
the receptive field). `model="svm"` or `"rf"` trains a classical model on the same split
instead (an RBF SVM whose C and gamma are chosen on the validation pixels, or a random forest
of `trees` trees a class), on each pixel's spectrum stacked with the mean spectrum of the
`spatial` × `spatial` window around it (`feature="mean"`: that mean alone; spatial=1: the
spectra). `train_per_class` N > 0 splits by counts instead of ratios: N training and
`val_per_class` validation pixels of each class, the rest for test (a class too small keeps
one pixel for test).""")

train_spt = _run_function("train_spt", _core.pipeline.TreeTrainOptions, _core.pipeline.run_tree_training, """\
`tovra train_spt`: the RSSP class tree on the scene in `data` and `gt`, written into
`out_dir`: the spectral encoder (pre-trained, or `ssm_weights`), the class tree (`tree`, a
JSON file, or built from the training pixels), an ensemble per node, a router per inner node,
the bundle and test-split scores of root-only and tree prediction. Beside the tree a classical
model (`classical`: "svm", "rf" or "none", on spectra stacked with their `spatial` ×
`spatial` window means, as train() has it) is trained on the same split, kept in the bundle
and scored ("results": "classical"). Returns the run's metrics.json as a dict (summary.json
for runs > 1). The split options are train()'s. budget="cpu" is the tovra command's budget
(see train(); also one member for two-class nodes and 50 encoder epochs), the defaults the
library's.""")


def _fill_counts(split, train_per_class, val_per_class):
    # A split by counts: train_per_class pixels of each class for training (0: the ratios).
    split.train_per_class = _check.integer("train_per_class", train_per_class)
    split.val_per_class = _check.integer("val_per_class", val_per_class)


class Model:
    """A trained model: a model.pt as load_model() gives it, or training records made one by
    model_from_records().

    `kind` is "train", "train_spt", or "svm" or "rf" (a classical model alone); `tree` the class
    tree as nested dicts; `order` the node names in training order; `scene` what the model
    knows of its scene (band count, classes, normalisation); `options` the run's settings;
    `classical` what its classical model is (kind, features, C and gamma or trees), or None;
    node(name) a TrainedNode record; `path` its file (None for a model not saved yet).
    """

    def __init__(self, bundle, path=None):
        self._bundle = bundle
        self.path = path

    kind = property(lambda self: self._bundle.kind)
    tree = property(lambda self: self._bundle.tree)
    order = property(lambda self: self._bundle.order)
    scene = property(lambda self: self._bundle.scene)
    options = property(lambda self: self._bundle.options)
    classical = property(lambda self: self._bundle.classical)

    def node(self, name):
        return self._bundle.node(_check.text("name", name))

    def load_cube(self, path, data_key=None):
        """The cube of a `.mat` file, normalised the way this model's training normalised its
        scene: (B, H, W) float32. ValueError when its band count differs from the model's."""
        return _core.pipeline.load_cube_for(self._bundle, _check.path("path", path),
                                            _check.optional(_check.text, "data_key", data_key) or "")[0]

    def predict(self, data, mode="tree", device="auto", data_key=None):
        """The global class of every pixel, (H, W) int64. `data` is a `.mat` file or a cube
        (B, H, W) already normalised as load_cube() does. "tree" descends the class tree of a
        tree model, "root" uses the root's ensemble alone."""
        if isinstance(data, torch.Tensor):
            cube = data
        else:
            cube = self.load_cube(data, data_key)
        device = _runtime.resolve("device", device) if device != "auto" else device
        with _runtime.cached_memory_released():
            return _core.pipeline.predict_map(self._bundle, cube, _check.text("mode", mode), device)

    def score(self, data, labels, coords=None, mode="tree", device="auto", classes=None):
        """predict(data, mode) scored against `labels` (H, W) as score() does: on `coords`
        ((N, 2), for instance a scene's test_coords), else on every labelled pixel."""
        return score(self.predict(data, mode=mode, device=device), labels, coords, classes)

    def save(self, path):
        """Writes the model as a model.pt that load_model(), `tovra predict` and torch.load read."""
        path = _check.path("path", path)
        _core.pipeline.save_bundle(self._bundle, path)
        self.path = path

    def __repr__(self):
        return f"Model({self.path!r}, kind={self.kind!r}, nodes={self.order!r})"


def load_model(path):
    """Loads a model.pt written by train() or train_spt() (or the tovra command)."""
    path = _check.path("path", path)
    return Model(_core.pipeline.load_bundle(path), path)


def model_from_records(trained, tree, data, labels, val_coords, *, encoder=None, fp_map=None, normalisation="standard",
                       device="cpu", map_filter=0, map_filter_eps=0.01):
    """A Model from training records, as a run makes its model.pt: `trained` what train_tree
    returned (node name → TrainedNode record; train_node's record as {"root": record}),
    `tree` the class tree it trained, and the scene it trained on: data (B, H, W) normalised
    as `normalisation` says ("standard", or "minmax" for a scene loaded with minmax=True),
    labels (H, W), val_coords (N, 2). `encoder` the SpectralSSMEncoder whose fingerprints the
    routers were trained on (None: the routers are left unused); fp_map (H, W, d_model), the
    fingerprints train_tree was given, saves computing them again. A tree with children fits
    tree mode's decisions on the validation pixels, as a run does (without a classical model
    beside the tree: records hold none, so a run with one may decide otherwise), and tries the
    guided map filter of radius `map_filter` and `map_filter_eps` as a run with those settings
    does (0: none). The model predicts and scores in memory; save() writes it as a model.pt.

        tree = tovra.rssp.build_tree(scene.data, scene.labels, scene.train_coords)
        fp = tovra.rssp.ssmwarm.fingerprint_map(encoder, scene.data)
        trained = train_tree(tree, scene.data, scene.labels, ..., fp, device="cpu")
        model = tp.model_from_records(trained, tree, scene.data, scene.labels, scene.val_coords,
                                      encoder=encoder, fp_map=fp)
        model.score(scene.data, scene.labels, scene.test_coords)["OA"]
    """
    from tovra.models.spectral_ssm import SpectralSSMEncoder
    _check.mapping("trained", trained)
    _check.mapping("tree", tree)
    if encoder is not None and not isinstance(encoder, SpectralSSMEncoder):
        raise TypeError(f"encoder must be a SpectralSSMEncoder or None, got {type(encoder).__name__}")
    state = None if encoder is None else {k: v.detach().cpu() for k, v in encoder.state_dict().items()}
    device = _runtime.resolve("device", device) if device != "auto" else device
    with _runtime.cached_memory_released():
        bundle = _core.pipeline.model_from_records(
            tree, dict(trained), state, encoder.d_model if encoder is not None else 0,
            encoder.d_state if encoder is not None else 0, _check.tensor("data", data, torch.float32),
            _check.tensor("labels", labels, torch.int64), _check.coords("val_coords", val_coords),
            _check.optional(_check.tensor, "fp_map", fp_map), _check.text("normalisation", normalisation), device,
            _check.integer("map_filter", map_filter), _check.real("map_filter_eps", map_filter_eps))
    return Model(bundle)


def predict(model, data, out=None, *, gt=None, mode=_PREDICT.mode, split=None, data_key=None, labels_key=None,
            device=_PREDICT.device, threads=None, probabilities=None, tile_size=0, precision=_PREDICT.precision,
            map_filter=None):
    """`tovra predict`: the map of the scene in `data` (a .mat file or a raster GDAL reads) with
    the model.pt file `model`, written to `out` when given (.mat, variable "prediction", or
    .tif, a GeoTIFF with the cube's georeferencing); with `gt`, its scores (printed, and
    written next to `out`); with `probabilities` (.tif or .mat), the per-class probabilities;
    with `tile_size`, the networks run over tiles of that size (memory bounded by the tile);
    `precision="bf16"` runs them under CPU bfloat16 autocast where the CPU has it;
    `map_filter` sets the radius of tree mode's guided map filter (0: none; None: the one the
    model's run chose).
    Returns (prediction (H, W) int64, the scores as a dict or None)."""
    o = _core.pipeline.PredictOptions()
    if isinstance(model, Model) and model.path is None:
        raise ValueError("predict: the model has no file yet; save() it first, or use model.predict()")
    o.model = _check.path("model", model.path if isinstance(model, Model) else model)
    o.data = _check.path("data", data)
    o.out = _check.optional(_check.path, "out", out) or ""
    o.probabilities = _check.optional(_check.path, "probabilities", probabilities) or ""
    o.tile_size = _check.integer("tile_size", tile_size)
    o.precision = _check.text("precision", precision)
    o.map_filter = -1 if map_filter is None else _check.integer("map_filter", map_filter)
    o.gt = _check.optional(_check.path, "gt", gt) or ""
    o.mode = _check.text("mode", mode)
    o.split = _check.optional(_check.path, "split", split) or ""
    o.data_key = _check.optional(_check.text, "data_key", data_key) or ""
    o.labels_key = _check.optional(_check.text, "labels_key", labels_key) or ""
    o.device = _runtime.resolve("device", device) if device != "auto" else device
    o.threads = _core.pipeline.default_threads() if threads is None else _check.integer("threads", threads)
    with _runtime.cached_memory_released():
        prediction, _, metrics = _core.pipeline.run_prediction(o)
    return prediction, metrics


def visualize(out_dir, *, pred=None, gt=None, data=None, history=None, pred_key=None, labels_key=None, data_key=None,
              bands=None, rgb_nm=None):
    """`tovra visualize`: draws into `out_dir` the prediction (`pred`, a .mat file predict wrote
    or a GeoTIFF map) and the ground truth (`gt`) as class maps, their error map when both are
    given, a false-colour composite of the cube `data` (three band indices `bands`, or the
    bands nearest the wavelengths `rgb_nm` in nm; 25 %, 13 % and 7 % of the bands by default)
    and the training curves of a training_history.csv (`history`). Returns the PNG files
    written, as pathlib.Path."""
    import pathlib
    o = _core.pipeline.PictureOptions()
    o.out_dir = _check.path("out_dir", out_dir)
    o.pred = _check.optional(_check.path, "pred", pred) or ""
    o.gt = _check.optional(_check.path, "gt", gt) or ""
    o.data = _check.optional(_check.path, "data", data) or ""
    o.history = _check.optional(_check.path, "history", history) or ""
    o.pred_key = _check.optional(_check.text, "pred_key", pred_key) or ""
    o.labels_key = _check.optional(_check.text, "labels_key", labels_key) or ""
    o.data_key = _check.optional(_check.text, "data_key", data_key) or ""
    o.bands = [] if bands is None else _check.integers("bands", bands)
    o.rgb_nm = [] if rgb_nm is None else [_check.real("rgb_nm", v) for v in rgb_nm]
    return [pathlib.Path(p) for p in _core.pipeline.draw_pictures(o)]


def score(prediction, labels, coords=None, classes=None):
    """OA, AA, kappa, mIoU, per-class accuracy and IoU and the confusion matrix of a class map
    (H, W) against a label map (H, W): on `coords` ((N, 2) rows of (row, column)), else on
    every labelled pixel; over `classes`, else the classes present in `labels`."""
    prediction = _check.tensor("prediction", prediction, torch.int64)
    labels = _check.tensor("labels", labels, torch.int64)
    if prediction.shape != labels.shape or labels.dim() != 2:
        raise ValueError(f"prediction and labels must both be (H, W), got {tuple(prediction.shape)} and "
                         f"{tuple(labels.shape)}")
    coords = torch.nonzero(labels > 0) if coords is None else _check.coords("coords", coords)
    if classes is None:
        classes = torch.unique(labels[labels > 0]).tolist()
    return _core.pipeline.score(prediction, labels, coords, _check.integers("classes", classes))


class Scene:
    """A scene loaded and split as a run loads it: `data` (B, H, W), `labels` (H, W),
    `train_coords`, `val_coords`, `test_coords` ((N, 2) tensors), `classes`, `split` (the
    split's settings and counts)."""

    def __init__(self, loaded):
        self.__dict__.update(loaded)

    def __repr__(self):
        return (f"Scene({self.num_bands} bands, {tuple(self.labels.shape)} pixels, classes {self.classes}, "
                f"train/val/test {len(self.train_coords)}/{len(self.val_coords)}/{len(self.test_coords)})")


def load_scene(data, gt, *, data_key=None, labels_key=None, minmax=False, train_ratio=_TRAIN.split.train_ratio,
               val_ratio=_TRAIN.split.val_ratio, seed=_TRAIN.split.seed, split=None, split_mode=_TRAIN.split.mode,
               block_size=_TRAIN.split.block_size, train_per_class=0, val_per_class=_TRAIN.split.val_per_class):
    """Loads and splits a scene exactly as a training run does (same split, same messages)."""
    s = _core.pipeline.SceneOptions()
    s.data = _check.path("data", data)
    s.gt = _check.path("gt", gt)
    s.data_key = _check.optional(_check.text, "data_key", data_key) or ""
    s.labels_key = _check.optional(_check.text, "labels_key", labels_key) or ""
    s.minmax = _check.flag("minmax", minmax)
    p = _core.pipeline.SplitSettings()
    p.train_ratio = _check.real("train_ratio", train_ratio)
    p.val_ratio = _check.real("val_ratio", val_ratio)
    p.seed = _check.integer("seed", seed)
    p.file = _check.optional(_check.path, "split", split) or ""
    p.mode = _check.text("split_mode", split_mode)
    p.block_size = _check.integer("block_size", block_size)
    _fill_counts(p, train_per_class, val_per_class)
    return Scene(_core.pipeline.load_scene(s, p))
