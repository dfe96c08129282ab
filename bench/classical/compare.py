#!/usr/bin/python3
"""tovra's classical models beside scikit-learn's on the same split, with wall times.

Usage: bench/classical/compare.py [--tovra BIN] [--data CUBE.mat --gt GT.mat] [--threads N]
                                  [--cases 0.01:0.01:11,0.2:0.1:42,...] [--out DIR]

For every split (train ratio : val ratio : seed) it runs `tovra train --model svm|rf` with the
features below, reads the split.mat the run wrote, and trains scikit-learn's models on exactly
those pixels: SVC(gamma="scale") with C from {10, 100, 1000} by validation accuracy, on
standardised spectra and on standardised 5 × 5 mean spectra, and RandomForestClassifier(300) on
spectra. Features for scikit-learn are standardised with the mean and standard deviation of
every feature over all pixels of the scene, after the cube's own global standardisation, as
tovra does. Prints one row per split and model: test OA, AA, and the wall time of the fit and
prediction of the test pixels (tovra: its run's "training" and "evaluation" timings, the latter
a whole-scene map). Defaults: Salinas-A from TOVRA_DATA_DIR (../shared/data), 2 threads, the
splits 1 % + 1 % at seeds 11, 12, 13 and 20 % + 10 % at seed 42.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np
import scipy.io
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("TOVRA_DATA_DIR", os.path.join(HERE, "..", "..", "..", "shared", "data"))

# name, tovra options
TOVRA = [
    ("svm, spectra", ["--model", "svm", "--spatial", "1"]),
    ("svm, stacked 5 × 5", ["--model", "svm", "--spatial", "5"]),
    ("svm, 5 × 5 mean", ["--model", "svm", "--spatial", "5", "--feature", "mean"]),
    ("rf, spectra", ["--model", "rf", "--spatial", "1"]),
]


def the_array(path, dims):
    m = scipy.io.loadmat(path)
    return next(v for k, v in m.items() if not k.startswith("__") and getattr(v, "ndim", 0) == dims)


def scores(pred, truth):
    oa = float((pred == truth).mean())
    aa = float(np.mean([(pred[truth == c] == c).mean() for c in np.unique(truth)]))
    return oa, aa


def standardised(x):
    s = x.std(0)
    s[s == 0] = 1
    return (x - x.mean(0)) / s


def sklearn_rows(cube, split, threads):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.svm import SVC
    h, w, b = cube.shape
    cube = (cube - cube.mean()) / cube.std()
    ones = np.ones((h, w, 1))
    mean5 = ndimage.uniform_filter(cube, (5, 5, 1), mode="constant") / ndimage.uniform_filter(ones, (5, 5, 1), mode="constant")
    sets = {}
    for name in ("train", "val", "test"):
        mask = split[name + "_mask"].ravel()
        sets[name] = (np.nonzero(mask > 0)[0], mask[mask > 0])
    rows = []
    for label, image in (("SVC, spectra", cube), ("SVC, 5 × 5 mean", mean5)):
        x = standardised(image.reshape(-1, b))
        start = time.time()
        best = None
        for c in (10, 100, 1000):
            m = SVC(C=c, gamma="scale").fit(x[sets["train"][0]], sets["train"][1])
            a = (m.predict(x[sets["val"][0]]) == sets["val"][1]).mean()
            if best is None or a > best[0]:
                best = (a, m)
        pred = best[1].predict(x[sets["test"][0]])
        rows.append((label, *scores(pred, sets["test"][1]), time.time() - start))
    x = standardised(cube.reshape(-1, b))
    start = time.time()
    forest = RandomForestClassifier(300, n_jobs=threads, random_state=0).fit(x[sets["train"][0]], sets["train"][1])
    pred = forest.predict(x[sets["test"][0]])
    rows.append(("RandomForest(300), spectra", *scores(pred, sets["test"][1]), time.time() - start))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tovra", default=os.path.join(HERE, "..", "..", "build", "release", "apps", "tovra"))
    ap.add_argument("--data", default=os.path.join(DATA, "salinas_a", "SalinasA_corrected.mat"))
    ap.add_argument("--gt", default=os.path.join(DATA, "salinas_a", "SalinasA_gt.mat"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cases", default="0.01:0.01:11,0.01:0.01:12,0.01:0.01:13,0.2:0.1:42")
    ap.add_argument("--out", default=None, help="keep the runs here (default: a temporary folder)")
    a = ap.parse_args()
    cube = the_array(a.data, 3).astype(np.float64)
    out = a.out or tempfile.mkdtemp(prefix="tovra-classical-")
    print(f"{'split':<18} {'model':<28} {'OA':>7} {'AA':>7} {'seconds':>8}")
    for case in a.cases.split(","):
        train, val, seed = case.split(":")
        tag = f"{float(train) * 100:g} % + {float(val) * 100:g} %, seed {seed}"
        split = None
        for name, options in TOVRA:
            run = os.path.join(out, f"{case.replace(':', '_')}_{name.replace(' ', '').replace(',', '_').replace('×', 'x')}")
            subprocess.run([a.tovra, "train", "--data", a.data, "--gt", a.gt, "--train-ratio", train, "--val-ratio", val,
                            "--seed", seed, "--threads", str(a.threads), *options, "--out-dir", run],
                           check=True, stdout=subprocess.DEVNULL)
            metrics = json.load(open(os.path.join(run, "metrics.json")))
            r, t = metrics["results"]["classical"], metrics["timings_seconds"]
            print(f"{tag:<18} {'tovra ' + name:<28} {r['OA']:7.4f} {r['AA']:7.4f} {t['training'] + t['evaluation']:8.1f}",
                  flush=True)
            split = split or scipy.io.loadmat(os.path.join(run, "split.mat"))
        for name, oa, aa, seconds in sklearn_rows(cube, split, a.threads):
            print(f"{tag:<18} {name:<28} {oa:7.4f} {aa:7.4f} {seconds:8.1f}", flush=True)


if __name__ == "__main__":
    main()
