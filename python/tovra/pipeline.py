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

import functools

import torch

from tovra import _check, _core, _runtime

_TRAIN = _core.pipeline.TrainOptions()
_TREE = _core.pipeline.TreeTrainOptions()
_PREDICT = _core.pipeline.PredictOptions()


# The keywords a budget sets, and where TrainOptions / TreeTrainOptions keep them.
_BUDGET_FIELDS = {"epochs": ("node", "base_epochs"), "lr": ("node", "lr"), "val_interval": ("node", "val_interval"),
                  "patience": ("node", "patience"), "min_epochs": ("node", "min_epochs"),
                  "ensembles": ("node", "num_forests"), "precision": ("node", "precision"),
                  "leaf_ensembles": ("node", "leaf_forests"), "ssm_epochs": (None, "ssm_epochs")}
_BUDGETS = (None, "library", "cpu")


def _budget_values(budget, options_class):
    if budget not in _BUDGETS:
        raise ValueError(f"budget must be 'cpu' (the tovra command's) or 'library' (or None: the library's own), "
                         f"got {budget!r}")
    if budget != "cpu":
        return {}
    o = options_class()
    _core.pipeline.use_cpu_budget(o)
    values = {}
    for keyword, (part, field) in _BUDGET_FIELDS.items():
        holder = getattr(o, part) if part else o
        if hasattr(holder, field) and (part or options_class is _core.pipeline.TreeTrainOptions):
            values[keyword] = getattr(holder, field)
    if options_class is not _core.pipeline.TreeTrainOptions:
        values.pop("leaf_ensembles", None)
    return values


def _with_budget(options_class):
    """A run's keywords that the caller left out take the values of its `budget`."""

    def decorate(run):
        @functools.wraps(run)
        def with_budget(data, gt, out_dir, **kwargs):
            for keyword, value in _budget_values(kwargs.get("budget"), options_class).items():
                kwargs.setdefault(keyword, value)
            return run(data, gt, out_dir, **kwargs)

        return with_budget

    return decorate


def _fill_common(o, data, gt, out_dir, data_key, labels_key, train_ratio, val_ratio, seed, minmax, split, split_mode,
                 block_size, loss, focal_gamma, epochs, lr, warmup_epochs, val_interval, patience, min_epochs,
                 ensembles, base_filters, num_filters, num_blocks, device, threads, runs, resume, precision,
                 tile_size, tile_halo):
    i, r, t = _check.integer, _check.real, _check.text
    o.scene.data = _check.path("data", data)
    o.scene.gt = _check.path("gt", gt)
    o.scene.data_key = _check.optional(t, "data_key", data_key) or ""
    o.scene.labels_key = _check.optional(t, "labels_key", labels_key) or ""
    o.scene.minmax = _check.flag("minmax", minmax)
    o.split.train_ratio = r("train_ratio", train_ratio)
    o.split.val_ratio = r("val_ratio", val_ratio)
    o.split.seed = i("seed", seed)
    o.split.file = _check.optional(_check.path, "split", split) or ""
    o.split.mode = t("split_mode", split_mode)
    o.split.block_size = i("block_size", block_size)
    o.node.loss_type = t("loss", loss)
    o.node.focal_gamma = r("focal_gamma", focal_gamma)
    o.node.base_epochs = i("epochs", epochs)
    o.node.lr = r("lr", lr)
    o.node.warmup_epochs = i("warmup_epochs", warmup_epochs)
    o.node.val_interval = i("val_interval", val_interval)
    o.node.patience = i("patience", patience)
    o.node.min_epochs = i("min_epochs", min_epochs)
    o.node.num_forests = i("ensembles", ensembles)
    o.node.base_filters = i("base_filters", base_filters)
    o.node.num_filters = i("num_filters", num_filters)
    o.node.num_blocks = i("num_blocks", num_blocks)
    o.device = _runtime.resolve("device", device) if device != "auto" else device
    o.node.precision = t("precision", precision)
    o.node.tile_size = i("tile_size", tile_size)
    o.node.tile_halo = i("tile_halo", tile_halo)
    o.threads = _core.pipeline.default_threads() if threads is None else i("threads", threads)
    o.out_dir = _check.path("out_dir", out_dir)
    o.runs = i("runs", runs)
    o.resume = _check.flag("resume", resume)


def _fill_counts(split, train_per_class, val_per_class):
    # A split by counts: train_per_class pixels of each class for training (0: the ratios).
    split.train_per_class = _check.integer("train_per_class", train_per_class)
    split.val_per_class = _check.integer("val_per_class", val_per_class)


@_with_budget(_core.pipeline.TrainOptions)
def train(data, gt, out_dir, *, budget=None, data_key=None, labels_key=None, train_ratio=_TRAIN.split.train_ratio,
          val_ratio=_TRAIN.split.val_ratio, seed=_TRAIN.split.seed, minmax=False, split=None,
          split_mode=_TRAIN.split.mode, block_size=_TRAIN.split.block_size,
          train_per_class=0, val_per_class=_TRAIN.split.val_per_class, loss=_TRAIN.node.loss_type,
          focal_gamma=_TRAIN.node.focal_gamma, epochs=_TRAIN.node.base_epochs, lr=_TRAIN.node.lr,
          warmup_epochs=_TRAIN.node.warmup_epochs, val_interval=_TRAIN.node.val_interval,
          patience=_TRAIN.node.patience, min_epochs=_TRAIN.node.min_epochs, ensembles=_TRAIN.node.num_forests,
          base_filters=_TRAIN.node.base_filters, num_filters=_TRAIN.node.num_filters,
          num_blocks=_TRAIN.node.num_blocks, device=_TRAIN.device, threads=None, runs=_TRAIN.runs, resume=False,
          precision=_TRAIN.node.precision, tile_size=0, tile_halo=-1, model=_TRAIN.model,
          spatial=_TRAIN.classical.spatial, feature=_TRAIN.classical.feature, trees=_TRAIN.classical.trees):
    """`tovra train`: one ensemble over all classes of the scene in `data` (cube) and `gt`
    (labels), written into `out_dir`. Returns the run's metrics.json as a dict (summary.json
    for runs > 1). The defaults are the library's long GPU-scale budget (300 epochs, lr
    1e-4, 5 members, ...); budget="cpu" starts from the tovra command's measured CPU budget
    instead (lr 1e-3, 100 epochs, validation every 10, patience 30 after 20, one member,
    bf16), and keywords given still win. `split` names a split file to use; threads=None uses
    the CPUs this process may run on (tovra.default_threads()). With
    `tile_size`, training steps, validation and the evaluation run over tiles of that size
    (memory bounded by the tile; `tile_halo` pixels of context, -1 the receptive field).
    `model="svm"` or `"rf"` trains a classical model on the same split instead (an RBF SVM
    whose C and gamma are chosen on the validation pixels, or a random forest of `trees`
    trees a class), on each pixel's spectrum stacked with the mean spectrum of the `spatial` ×
    `spatial` window around it (`feature="mean"`: that mean alone; spatial=1: the spectra).
    `train_per_class` N > 0 splits by counts instead of ratios: N training and
    `val_per_class` validation pixels of each class, the rest for test (a class too small
    keeps one pixel for test)."""
    o = _core.pipeline.TrainOptions()
    _fill_common(o, data, gt, out_dir, data_key, labels_key, train_ratio, val_ratio, seed, minmax, split, split_mode,
                 block_size, loss, focal_gamma, epochs, lr, warmup_epochs, val_interval, patience, min_epochs,
                 ensembles, base_filters, num_filters, num_blocks, device, threads, runs, resume, precision,
                 tile_size, tile_halo)
    _fill_counts(o.split, train_per_class, val_per_class)
    o.model = _check.text("model", model)
    _fill_classical(o.classical, spatial, feature, trees)
    with _runtime.cached_memory_released():
        return _core.pipeline.run_training(o)


def _fill_classical(options, spatial, feature, trees, model=None):
    if model is not None:
        options.model = _check.text("classical", model)
    options.spatial = _check.integer("spatial", spatial)
    options.feature = _check.text("feature", feature)
    options.trees = _check.integer("trees", trees)


@_with_budget(_core.pipeline.TreeTrainOptions)
def train_spt(data, gt, out_dir, *, budget=None, data_key=None, labels_key=None, train_ratio=_TREE.split.train_ratio,
              val_ratio=_TREE.split.val_ratio, seed=_TREE.split.seed, minmax=False, split=None,
              split_mode=_TREE.split.mode, block_size=_TREE.split.block_size,
              train_per_class=0, val_per_class=_TREE.split.val_per_class, loss=_TREE.node.loss_type,
              focal_gamma=_TREE.node.focal_gamma, epochs=_TREE.node.base_epochs, lr=_TREE.node.lr,
              warmup_epochs=_TREE.node.warmup_epochs, val_interval=_TREE.node.val_interval,
              patience=_TREE.node.patience, min_epochs=_TREE.node.min_epochs, ensembles=_TREE.node.num_forests,
              base_filters=_TREE.node.base_filters, num_filters=_TREE.node.num_filters,
              num_blocks=_TREE.node.num_blocks, device=_TREE.device, threads=None, runs=_TREE.runs, resume=False,
              leaf_ensembles=_TREE.node.leaf_forests, ssm_d_model=_TREE.node.ssm_d_model,
              ssm_d_state=_TREE.ssm_d_state, ssm_epochs=_TREE.ssm_epochs, ssm_weights=None, tree=None,
              no_router=False, precision=_TREE.node.precision, tile_size=0, tile_halo=-1,
              classical=_TREE.classical.model, spatial=_TREE.classical.spatial, feature=_TREE.classical.feature,
              trees=_TREE.classical.trees):
    """`tovra train_spt`: the RSSP class tree on the scene in `data` and `gt`, written into
    `out_dir`: the spectral encoder (pre-trained, or `ssm_weights`), the class tree (`tree`, a
    JSON file, or built from the training pixels), an ensemble per node, a router per inner
    node, the bundle and test-split scores of root-only and tree prediction. Beside the tree a
    classical model (`classical`: "svm", "rf" or "none", on spectra stacked with their `spatial` ×
    `spatial` window means, as train() has it) is trained on the same split, kept in the bundle
    and scored ("results": "classical"). Returns the run's metrics.json as a dict (summary.json
    for runs > 1). The split options are train()'s. budget="cpu" is the tovra command's budget
    (see train(); also one member for two-class nodes and 50 encoder epochs), the defaults the
    library's."""
    o = _core.pipeline.TreeTrainOptions()
    _fill_common(o, data, gt, out_dir, data_key, labels_key, train_ratio, val_ratio, seed, minmax, split, split_mode,
                 block_size, loss, focal_gamma, epochs, lr, warmup_epochs, val_interval, patience, min_epochs,
                 ensembles, base_filters, num_filters, num_blocks, device, threads, runs, resume, precision,
                 tile_size, tile_halo)
    _fill_counts(o.split, train_per_class, val_per_class)
    o.node.leaf_forests = _check.integer("leaf_ensembles", leaf_ensembles)
    o.node.ssm_d_model = _check.integer("ssm_d_model", ssm_d_model)
    o.ssm_d_state = _check.integer("ssm_d_state", ssm_d_state)
    o.ssm_epochs = _check.integer("ssm_epochs", ssm_epochs)
    o.ssm_weights = _check.optional(_check.path, "ssm_weights", ssm_weights) or ""
    o.tree_file = _check.optional(_check.path, "tree", tree) or ""
    o.no_router = _check.flag("no_router", no_router)
    _fill_classical(o.classical, spatial, feature, trees, classical)
    with _runtime.cached_memory_released():
        return _core.pipeline.run_tree_training(o)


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
                       device="cpu"):
    """A Model from training records, as a run makes its model.pt: `trained` what train_tree
    returned (node name → TrainedNode record; train_node's record as {"root": record}),
    `tree` the class tree it trained, and the scene it trained on: data (B, H, W) normalised
    as `normalisation` says ("standard", or "minmax" for a scene loaded with minmax=True),
    labels (H, W), val_coords (N, 2). `encoder` the SpectralSSMEncoder whose fingerprints the
    routers were trained on (None: the routers are left unused); fp_map (H, W, d_model), the
    fingerprints train_tree was given, saves computing them again. A tree with children fits
    tree mode's decisions on the validation pixels, as a run does (without a classical model
    beside the tree: records hold none, so a run with one may decide otherwise). The model predicts and
    scores in memory; save() writes it as a model.pt.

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
            _check.optional(_check.tensor, "fp_map", fp_map), _check.text("normalisation", normalisation), device)
    return Model(bundle)


def predict(model, data, out=None, *, gt=None, mode=_PREDICT.mode, split=None, data_key=None, labels_key=None,
            device=_PREDICT.device, threads=None, probabilities=None, tile_size=0, precision=_PREDICT.precision):
    """`tovra predict`: the map of the scene in `data` (a .mat file or a raster GDAL reads) with
    the model.pt file `model`, written to `out` when given (.mat, variable "prediction", or
    .tif, a GeoTIFF with the cube's georeferencing); with `gt`, its scores (printed, and
    written next to `out`); with `probabilities` (.tif or .mat), the per-class probabilities;
    with `tile_size`, the networks run over tiles of that size (memory bounded by the tile);
    `precision="bf16"` runs them under CPU bfloat16 autocast where the CPU has it.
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
