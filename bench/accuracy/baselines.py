"""scikit-learn references and the scores of a class map, on a split tovra wrote (split.mat).

The references the field reports beside every network, on the run's own split:
  svm       SVC(kernel="rbf", gamma="scale") on the spectra standardised (mean 0, sd 1 per
            band) over the labelled pixels; C from {10, 100, 1000}, the one with the best
            validation accuracy (the first of equals).
  rf        RandomForestClassifier(n_estimators=300, random_state=0) on the raw spectra.
  svm_mean5 the same SVC on 5 × 5 mean-filtered spectra (scipy.ndimage.uniform_filter over
            rows and columns, edges reflected, unlabelled neighbours included), standardised
            the same way.
Each is fitted on the training pixels only (validation pixels choose C) and scored on the test
pixels.
"""
import time

import numpy as np
import scipy.io
from scipy import ndimage

C_GRID = (10.0, 100.0, 1000.0)


def _only_variable(path, ndim, what):
    mat = scipy.io.loadmat(path)
    found = [v for k, v in mat.items() if not k.startswith("__") and getattr(v, "ndim", 0) == ndim]
    if len(found) != 1:
        raise ValueError(f"{path}: expected one {what} variable, found {len(found)}")
    return found[0]


def load_cube(path):
    """The (H, W, B) array of a MAT file's only three-axis variable, as float32."""
    return _only_variable(path, 3, "(H, W, B)").astype(np.float32)


def load_labels(path):
    """The (H, W) label map of a MAT file's only two-axis variable, as int64."""
    return _only_variable(path, 2, "(H, W)").astype(np.int64)


def load_split(path):
    """(train, val, test) masks (H, W) int64 of a split.mat: the class at the set's pixels, 0 elsewhere."""
    mat = scipy.io.loadmat(path)
    return tuple(mat[k].astype(np.int64) for k in ("train_mask", "val_mask", "test_mask"))


def _numpy_split(labels, seed, counts):
    """np.random.seed(seed), then for every class present (ascending) np.random.shuffle of its
    row-major flat pixel indices; counts(n) gives (train, validation) of a class of n pixels:
    the first train, the next validation, the rest test."""
    np.random.seed(seed)
    flat = labels.ravel()
    masks = [np.zeros_like(flat) for _ in range(3)]
    for k in np.unique(flat[flat > 0]):
        pixels = np.flatnonzero(flat == k)
        np.random.shuffle(pixels)
        n_train, n_val = counts(len(pixels))
        masks[0][pixels[:n_train]] = k
        masks[1][pixels[n_train:n_train + n_val]] = k
        masks[2][pixels[n_train + n_val:]] = k
    return tuple(m.reshape(labels.shape) for m in masks)


def numpy_random_split(labels, train_ratio, val_ratio, seed):
    """tovra's random split in NumPy: the first max(1, int(n × train_ratio)) pixels of a class
    train, the next max(1, int(n × val_ratio)) validate."""
    return _numpy_split(labels, seed, lambda n: (max(1, int(n * train_ratio)), max(1, int(n * val_ratio))))


def numpy_per_class_split(labels, train_per_class, val_per_class, seed):
    """tovra's count split in NumPy: the first N pixels of a class train, the next M validate,
    the rest test. A class of n <= N + M pixels keeps one pixel for test and splits the other
    n - 1 = r: validation max(1, r·M // (N + M)) when M > 0 and r >= 2 (else 0), training the
    rest; a class of one pixel trains on it."""
    def counts(n):
        if n > train_per_class + val_per_class:
            return train_per_class, val_per_class
        if n == 1:
            return 1, 0
        rest = n - 1
        n_val = max(1, rest * val_per_class // (train_per_class + val_per_class)) \
            if val_per_class > 0 and rest >= 2 else 0
        return rest - n_val, n_val

    return _numpy_split(labels, seed, counts)


def scores(truth, predicted, classes):
    """OA, AA, kappa and per-class accuracy (None for a class without test pixels) of two 1-D arrays."""
    truth = np.asarray(truth)
    predicted = np.asarray(predicted)
    n = len(truth)
    per_class = {}
    for k in classes:
        sel = truth == k
        per_class[int(k)] = float((predicted[sel] == k).mean()) if sel.any() else None
    oa = float((truth == predicted).mean()) if n else 0.0
    present = [v for v in per_class.values() if v is not None]
    aa = float(np.mean(present)) if present else 0.0
    expected = sum(float((truth == k).sum()) * float((predicted == k).sum()) for k in classes) / max(n, 1) ** 2
    kappa = (oa - expected) / (1.0 - expected) if expected < 1.0 else 0.0
    return {"oa": oa, "aa": aa, "kappa": float(kappa), "per_class": per_class}


def standardise(features, labelled):
    """features (H, W, B) standardised per band over the labelled pixels."""
    sel = features[labelled]
    mean = sel.mean(axis=0)
    sd = sel.std(axis=0)
    return (features - mean) / np.where(sd > 0, sd, 1.0)


def mean_filtered(cube, size=5):
    return ndimage.uniform_filter(cube, size=(size, size, 1), mode="reflect")


def _svm(train_x, train_y, val_x, val_y):
    from sklearn.svm import SVC

    best = None
    for c in C_GRID:
        model = SVC(kernel="rbf", gamma="scale", C=c).fit(train_x, train_y)
        acc = float((model.predict(val_x) == val_y).mean()) if len(val_y) else 0.0
        if best is None or acc > best[0]:
            best = (acc, c, model)
    return best[2], {"C": best[1], "val_oa": best[0]}


def _rf(train_x, train_y, threads):
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=300, random_state=0, n_jobs=threads).fit(train_x, train_y), {}


def run_references(cube, labels, split, which=("svm", "rf", "svm_mean5"), threads=2):
    """{name: {oa, aa, kappa, per_class, wall_s, params}} of each reference on split (train, val, test masks)."""
    train, val, test = split
    labelled = labels > 0
    classes = [int(k) for k in np.unique(labels[labelled])]
    out = {}
    features = {}
    for name in which:
        start = time.monotonic()
        if name in ("svm", "rf"):
            key = "spectra_std" if name == "svm" else "spectra"
        else:
            key = "mean5_std"
        if key not in features:
            if key == "spectra":
                features[key] = cube
            elif key == "spectra_std":
                features[key] = standardise(cube, labelled)
            else:
                features[key] = standardise(mean_filtered(cube), labelled)
        x = features[key]
        tx, ty = x[train > 0], train[train > 0]
        vx, vy = x[val > 0], val[val > 0]
        if name == "rf":
            model, params = _rf(tx, ty, threads)
        else:
            model, params = _svm(tx, ty, vx, vy)
        predicted = model.predict(x[test > 0])
        result = scores(test[test > 0], predicted, classes)
        result["wall_s"] = time.monotonic() - start
        result["params"] = params
        out[name] = result
    return out
