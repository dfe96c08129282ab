#!/usr/bin/python3
"""Synthetic spectra on real label layouts: scenes for measuring accuracy where the cube is missing.

Usage: bench/accuracy/scenes.py [--data-dir DIR] [--out DIR] [--seed N] [NAME ...]

The Indian Pines and Pavia University label maps are public and kept in TOVRA_DATA_DIR
(../shared/data), but their cubes are not. These scenes put synthetic spectra on those label
maps, so that accuracy is measured on the real field geometry: the real class sizes (Indian
Pines: 16 classes of 20 to 2,455 pixels), narrow and small fields, long borders between
classes, unlabelled land around the fields. The label maps are only read; the scene's label
file written beside the cube is the same map.

Spectra come from Salinas-A (also in TOVRA_DATA_DIR, 204 bands): the mean spectra of its six
classes are the endmembers, and k-means centres of its unlabelled pixels the background
materials. For the Pavia University layout (103 bands) every spectrum is resampled from 204 to
103 bands by linear interpolation over the band index.

How a scene is built (every draw from one numpy.random.RandomState(seed); the same arguments
give the same bytes):
  1. Class abundances, one row per class over the six endmembers. "easy": the classes are
     chosen among 400 Dirichlet(0.6) candidates by farthest-point selection in spectral
     distance (so no two classes are close). "ambiguous": every class is a common mixture
     (Dirichlet(2)) plus `spread` × (its own farthest-point candidate − the common mixture),
     so all classes lie close together.
  2. Fields: every 4-connected component of a class in the label map gets its own abundances,
     (1 − field_var) × the class's + field_var × a Dirichlet(1) draw: fields of one class
     differ a little, as fields of one crop do.
  3. Composition drift inside fields: per endmember a smooth random map (white noise,
     Gaussian-filtered with sigma `drift_px` pixels, scaled to standard deviation `drift`) is
     added to the abundances, clipped at 0 and renormalised to sum 1.
  4. Unlabelled pixels: abundances over the background materials, a smooth random map
     (softmax of Gaussian-filtered noise), so the land around the fields varies in space too.
  5. Mixed pixels at field borders: the abundance map over all materials is Gaussian-filtered
     with sigma `border_px` pixels; inside a field that changes little (its abundances are
     smooth), at a border it mixes the two sides, as a sensor's footprint does.
  6. Illumination: every pixel's spectrum is scaled by 1 + `illum` × a smooth unit-variance
     map (sigma `illum_px` pixels).
  7. Noise: independent Gaussian noise per pixel and band, of standard deviation `noise` × the
     band's mean over the class spectra (so every band has the same signal-to-noise ratio).
  8. Stored as int16 reflectance × 10000 (as Salinas-A is), clipped to int16's range.

The scenes (all at seed 0 unless --seed says otherwise), with the scikit-learn references of
baselines.py measured on them (tovra's random split, seed 42, unless said otherwise):
  ip_easy       Indian Pines layout, 145 × 145, 204 bands, well separated classes, 2 % noise:
                a pixel's spectrum decides its class. RBF-SVM on spectra OA 0.999 / AA 0.998,
                RandomForest(300) 0.999 / 0.995, SVM on 5 × 5 mean spectra 0.988 / 0.974 at a
                20 % split (the mean filter blurs the narrow fields). What is left to measure is
                whether a method learns classes of 20–50 pixels and copes with mixed border pixels.
  ip_ambiguous  The same layout with close classes (spread 0.5) and 12 % noise: a pixel's
                spectrum alone is ambiguous and its neighbourhood decides — the situation of the
                real Indian Pines, where a field's pixels look alike only on average. At 20 %:
                spectral SVM 0.905 / 0.676, RandomForest 0.656 / 0.385, 5 × 5 mean SVM
                0.969 / 0.926. The mean SVM's remaining errors are border pixels, whose window
                reaches into the neighbouring field or the land around it (interior pixels:
                0.998); the background is drawn toward the class mixture (bg_class) so that
                this loss stays small without making the spectra less ambiguous.
  pu_easy       Pavia University layout, 610 × 340, 103 bands, 9 classes, as ip_easy. At 30
                pixels per class (+ 10 for validation): spectral SVM 0.999 / 0.999, RF
                0.996 / 0.996, 5 × 5 mean SVM 0.937 / 0.929 (the layout's thin structures).
  pu_ambiguous  Pavia University layout as ip_ambiguous. At 30 + 10 per class: spectral SVM
                0.874 / 0.852, RF 0.823 / 0.762, 5 × 5 mean SVM 0.850 / 0.808: with nine
                classes spread over the same mixtures the classes lie farther apart, and the
                layout's thin objects make a fixed 5 × 5 window a poor neighbourhood there.

Files: OUT/NAME.mat (variable NAME, (H, W, B) int16) and OUT/NAME_gt.mat (variable NAME_gt,
(H, W) uint8), MAT v5, written to a temporary name and renamed into place; OUT/NAME.json
records the generator's parameters, so that `ensure()` rebuilds a scene whose recipe changed.
"""
import argparse
import hashlib
import io
import json
import os
import sys

import numpy as np
import scipy.io
from scipy import ndimage
from scipy.cluster.vq import kmeans2

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_data_dir():
    """TOVRA_DATA_DIR, else the first shared/data folder beside the repository or above it."""
    if os.environ.get("TOVRA_DATA_DIR"):
        return os.environ["TOVRA_DATA_DIR"]
    up = os.path.dirname(ROOT)
    for _ in range(3):
        if os.path.isdir(os.path.join(up, "shared", "data")):
            return os.path.join(up, "shared", "data")
        up = os.path.dirname(up)
    return os.path.join(os.path.dirname(ROOT), "shared", "data")


DEFAULT_DATA = default_data_dir()
DEFAULT_OUT = os.path.join(ROOT, "build", "accuracy-scenes")  # a cache: rebuilt when missing
VERSION = 1  # bump when the recipe changes: cached scenes of another version are rebuilt

LAYOUTS = {
    "ip": ("indian_pines/Indian_pines_gt.mat", "indian_pines_gt", 204),
    "pu": ("pavia_university/PaviaU_gt.mat", "paviaU_gt", 103),
}

EASY = dict(kind="easy", spread=1.0, field_var=0.02, drift=0.01, drift_px=6.0, border_px=0.4, illum=0.02,
            illum_px=12.0, noise=0.02, bg_class=0.0)
AMBIGUOUS = dict(kind="ambiguous", spread=0.5, field_var=0.0, drift=0.003, drift_px=6.0, border_px=0.4, illum=0.01,
                 illum_px=12.0, noise=0.12, bg_class=0.8)

SCENES = {
    "ip_easy": dict(layout="ip", **EASY),
    "ip_ambiguous": dict(layout="ip", **AMBIGUOUS),
    "pu_easy": dict(layout="pu", **EASY),
    "pu_ambiguous": dict(layout="pu", **AMBIGUOUS),
}


def salinas_materials(data_dir, rng):
    """(endmembers (6, 204), background materials (4, 204)) in reflectance, from Salinas-A."""
    folder = os.path.join(data_dir, "salinas_a")
    cube = scipy.io.loadmat(os.path.join(folder, "SalinasA_corrected.mat"))["salinasA_corrected"]
    gt = scipy.io.loadmat(os.path.join(folder, "SalinasA_gt.mat"))["salinasA_gt"]
    cube = cube.astype(np.float64) / 10000.0
    endmembers = np.stack([cube[gt == k].mean(axis=0) for k in np.unique(gt) if k > 0])
    unlabelled = cube[gt == 0]
    centres, _ = kmeans2(unlabelled, 4, minit="++", seed=rng)
    return endmembers, centres


def resample(spectra, bands):
    """spectra (..., B0) linearly interpolated over the band index onto `bands` bands."""
    b0 = spectra.shape[-1]
    if bands == b0:
        return spectra
    at = np.linspace(0.0, b0 - 1.0, bands)
    flat = spectra.reshape(-1, b0)
    return np.stack([np.interp(at, np.arange(b0), row) for row in flat]).reshape(spectra.shape[:-1] + (bands,))


def farthest_points(candidates, spectra, k, rng):
    """Indices of k candidates chosen greedily, each the farthest (in spectra) from those chosen."""
    chosen = [int(rng.randint(len(candidates)))]
    dist = np.linalg.norm(spectra - spectra[chosen[0]], axis=1)
    while len(chosen) < k:
        nxt = int(np.argmax(dist))
        chosen.append(nxt)
        dist = np.minimum(dist, np.linalg.norm(spectra - spectra[nxt], axis=1))
    return chosen


def smooth_field(rng, shape, sigma):
    """A smooth random map of `shape` (H, W), zero mean and unit standard deviation."""
    field = ndimage.gaussian_filter(rng.standard_normal(shape), sigma, mode="reflect")
    return (field - field.mean()) / max(field.std(), 1e-12)


def make_scene(labels, endmembers, background, p, seed):
    """(cube (H, W, B) int16, labels) for recipe `p` on the label map `labels` (H, W)."""
    rng = np.random.RandomState(seed)
    h, w = labels.shape
    classes = [int(k) for k in np.unique(labels) if k > 0]
    n_end, n_bg = len(endmembers), len(background)

    # 1. Class abundances.
    candidates = rng.dirichlet(np.full(n_end, 0.6), size=400)
    picked = candidates[farthest_points(candidates, candidates @ endmembers, len(classes), rng)]
    if p["kind"] == "easy":
        class_ab = picked
    else:
        common = rng.dirichlet(np.full(n_end, 2.0))
        class_ab = common + p["spread"] * (picked - common)

    # 2. Fields, 3. drift: abundances per labelled pixel over the endmembers.
    abundance = np.zeros((h, w, n_end + n_bg))
    for i, k in enumerate(classes):
        fields, n_fields = ndimage.label(labels == k)
        for f in range(1, n_fields + 1):
            own = (1.0 - p["field_var"]) * class_ab[i] + p["field_var"] * rng.dirichlet(np.ones(n_end))
            abundance[fields == f, :n_end] = own
    labelled = labels > 0
    drift = np.stack([smooth_field(rng, (h, w), p["drift_px"]) for _ in range(n_end)], axis=-1) * p["drift"]
    part = np.clip(abundance[..., :n_end] + drift, 0.0, None)
    part /= np.maximum(part.sum(axis=-1, keepdims=True), 1e-12)
    abundance[..., :n_end] = np.where(labelled[..., None], part, 0.0)

    # 4. Background.
    logits = np.stack([smooth_field(rng, (h, w), 10.0) for _ in range(n_bg)], axis=-1) * 1.5
    bg = np.exp(logits - logits.max(axis=-1, keepdims=True))
    bg /= bg.sum(axis=-1, keepdims=True)
    abundance[..., n_end:] = np.where(labelled[..., None], 0.0, bg)

    # 5. Border mixing.
    if p["border_px"] > 0:
        abundance = ndimage.gaussian_filter(abundance, (p["border_px"], p["border_px"], 0), mode="nearest")

    # In the ambiguous scenes the land around the fields is vegetation much like the fields
    # (as in the real Indian Pines): the background materials are drawn toward the common
    # class mixture, so that a field's border pixels are not pulled toward a foreign spectrum.
    centre = class_ab.mean(axis=0) @ endmembers
    background = (1.0 - p["bg_class"]) * background + p["bg_class"] * centre
    materials = np.concatenate([endmembers, background])
    spectra = abundance @ materials  # (H, W, B)

    # 6. Illumination, 7. noise.
    spectra *= (1.0 + p["illum"] * smooth_field(rng, (h, w), p["illum_px"]))[..., None]
    band_level = (class_ab @ endmembers).mean(axis=0)
    spectra += rng.standard_normal(spectra.shape) * (p["noise"] * band_level)
    cube = np.clip(np.rint(spectra * 10000.0), -32768, 32767).astype(np.int16)
    return cube, labels.astype(np.uint8)


def recipe(name, seed):
    p = dict(SCENES[name])
    return {"version": VERSION, "name": name, "seed": seed, **p}


def paths(out, name):
    return os.path.join(out, name + ".mat"), os.path.join(out, name + "_gt.mat"), os.path.join(out, name + ".json")


def savemat_atomic(path, variables):
    """MAT v5 file, written to a temporary name and renamed; the header's text is fixed (scipy
    puts the time there), so the same scene gives the same bytes."""
    buffer = io.BytesIO()
    scipy.io.savemat(buffer, variables, do_compression=False)
    data = bytearray(buffer.getvalue())
    data[:116] = b"MATLAB 5.0 MAT-file, written by tovra's bench/accuracy/scenes.py".ljust(116)
    tmp = path + f".tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def build(name, data_dir=DEFAULT_DATA, out=DEFAULT_OUT, seed=0):
    """Writes scene `name` into `out`; returns (cube path, gt path)."""
    if name not in SCENES:
        raise ValueError(f"unknown scene '{name}' (known: {', '.join(SCENES)})")
    p = SCENES[name]
    gt_file, gt_key, bands = LAYOUTS[p["layout"]]
    gt_path = os.path.join(data_dir, gt_file)
    if not os.path.exists(gt_path):
        raise FileNotFoundError(f"{gt_path}: the label layout of scene '{name}' is missing (set TOVRA_DATA_DIR)")
    labels = scipy.io.loadmat(gt_path)[gt_key]
    # Materials from their own generator so that every scene's spectra use the same centres.
    endmembers, background = salinas_materials(data_dir, np.random.RandomState(1234))
    endmembers, background = resample(endmembers, bands), resample(background, bands)
    cube, gt = make_scene(labels, endmembers, background, p, seed)
    os.makedirs(out, exist_ok=True)
    cube_path, out_gt, meta = paths(out, name)
    savemat_atomic(cube_path, {name: cube})
    savemat_atomic(out_gt, {name + "_gt": gt})
    info = recipe(name, seed)
    info["layout_sha256"] = hashlib.sha256(open(gt_path, "rb").read()).hexdigest()
    info["shape"] = list(cube.shape)
    tmp = meta + f".tmp{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(info, f, indent=1)
    os.replace(tmp, meta)
    return cube_path, out_gt


def ensure(name, data_dir=DEFAULT_DATA, out=DEFAULT_OUT, seed=0):
    """The scene's files in `out`, built unless present with the same recipe."""
    cube_path, gt_path, meta = paths(out, name)
    try:
        with open(meta) as f:
            info = json.load(f)
        if all(info.get(k) == v for k, v in recipe(name, seed).items()) and os.path.exists(cube_path) \
                and os.path.exists(gt_path):
            return cube_path, gt_path
    except (OSError, ValueError):
        pass
    return build(name, data_dir, out, seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("names", nargs="*", help=f"scenes to write (default: all of {', '.join(SCENES)})")
    ap.add_argument("--data-dir", default=DEFAULT_DATA, help="folder with salinas_a/, indian_pines/, pavia_university/")
    ap.add_argument("--out", default=DEFAULT_OUT, help="folder for the scene files (default build/accuracy-scenes)")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    for name in args.names or SCENES:
        if name not in SCENES:
            sys.exit(f"scenes.py: error: unknown scene '{name}' (known: {', '.join(SCENES)})")
        try:
            cube, gt = build(name, args.data_dir, args.out, args.seed)
        except (OSError, ValueError) as e:
            sys.exit(f"scenes.py: error: {e}")
        print(f"{name}: {cube} {gt}")


if __name__ == "__main__":
    main()
