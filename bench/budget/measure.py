"""Test OA per CPU-minute of training budgets: the runs behind the runners' defaults.

    /usr/bin/python3 bench/budget/measure.py [--tovra build/release/apps/tovra] [--out runs/budget]
        [--budget NAME ...] [--scene salinas_a|sample ...]

Every budget trains `tovra train_spt` on each scene and split (random and disjoint 16-pixel
tiles at seeds 42 and 43 on Salinas-A and the sample scene, and Salinas-A random at 44 too),
one run after another with --threads threads (default: the runner's), and prints one row per
run: wall time, and root-only and tree OA on the test split. Salinas-A is read from $TOVRA_DATA_DIR/salinas_a; the sample
scene is written by tovra-sample-scene. Measure on a quiet machine: the times are wall
clock.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# Budgets as option lists; "defaults" is whatever the runner's defaults are.
BUDGETS = {
    "defaults": [],
    "readme-2025": ["--epochs", "100", "--ensembles", "2", "--leaf_ensembles", "1", "--lr", "1e-3",
                    "--val-interval", "10", "--ssm-epochs", "100"],
    "lr1e-3-e100-m2": ["--lr", "1e-3", "--epochs", "100", "--val-interval", "10", "--min_epochs", "20",
                       "--patience", "30", "--ensembles", "2", "--leaf_ensembles", "1", "--ssm-epochs", "50"],
    "lr1e-3-e100-m1": ["--lr", "1e-3", "--epochs", "100", "--val-interval", "10", "--min_epochs", "20",
                       "--patience", "30", "--ensembles", "1", "--leaf_ensembles", "1", "--ssm-epochs", "50"],
    "lr1e-3-e60-m1": ["--lr", "1e-3", "--epochs", "60", "--val-interval", "10", "--min_epochs", "20",
                      "--patience", "30", "--ensembles", "1", "--leaf_ensembles", "1", "--ssm-epochs", "50"],
    "lr1e-4-e60-m2": ["--lr", "1e-4", "--epochs", "60", "--val-interval", "10", "--ensembles", "2",
                      "--leaf_ensembles", "1", "--ssm-epochs", "50"],
}

RUNS = {
    "salinas_a": [("random", 42), ("random", 43), ("random", 44), ("disjoint", 42), ("disjoint", 43)],
    "sample": [("random", 42), ("random", 43), ("disjoint", 42), ("disjoint", 43)],
}


def scene_files(scene, tovra, out):
    if scene == "salinas_a":
        folder = os.path.join(os.environ.get("TOVRA_DATA_DIR", "../shared/data"), "salinas_a")
        return os.path.join(folder, "SalinasA_corrected.mat"), os.path.join(folder, "SalinasA_gt.mat")
    folder = os.path.join(out, "sample_scene")
    if not os.path.exists(os.path.join(folder, "sample_scene.mat")):
        subprocess.run([tovra + "-sample-scene", "--out-dir", folder], check=True, capture_output=True)
    return os.path.join(folder, "sample_scene.mat"), os.path.join(folder, "sample_scene_gt.mat")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tovra", default="build/release/apps/tovra")
    parser.add_argument("--out", default="runs/budget")
    parser.add_argument("--budget", action="append", choices=sorted(BUDGETS))
    parser.add_argument("--scene", action="append", choices=sorted(RUNS))
    parser.add_argument("--threads", type=int)
    args = parser.parse_args()
    budgets = args.budget or list(BUDGETS)
    scenes = args.scene or list(RUNS)
    print(f"{'budget':<16} {'scene':<10} {'split':<9} {'seed':>4} {'wall':>7} {'root OA':>8} {'tree OA':>8}")
    for budget in budgets:
        rows = []
        for scene in scenes:
            cube, gt = scene_files(scene, args.tovra, args.out)
            for mode, seed in RUNS[scene]:
                run = os.path.join(args.out, budget, f"{scene}_{mode}_{seed}")
                if not os.path.exists(os.path.join(run, "metrics.json")):
                    subprocess.run(["rm", "-rf", run], check=True)
                    start = time.monotonic()
                    done = subprocess.run([args.tovra, "train_spt", "--data", cube, "--gt", gt, "--seed", str(seed),
                                           "--split-mode", mode, "--out-dir", run, *BUDGETS[budget],
                                           *(["--threads", str(args.threads)] if args.threads else [])],
                                          capture_output=True, text=True)
                    if done.returncode != 0:
                        sys.exit(f"{budget} {scene} {mode} {seed}: {done.stderr.strip()}")
                    with open(os.path.join(run, "wall_seconds"), "w") as f:
                        f.write(f"{time.monotonic() - start:.1f}\n")
                metrics = json.load(open(os.path.join(run, "metrics.json")))
                wall = float(open(os.path.join(run, "wall_seconds")).read())
                root, tree = metrics["results"]["root"]["OA"], metrics["results"]["tree"]["OA"]
                rows.append((scene, mode, seed, wall, root, tree))
                print(f"{budget:<16} {scene:<10} {mode:<9} {seed:>4} {wall / 60:>6.1f}m {root:>8.4f} {tree:>8.4f}",
                      flush=True)
        for scene in scenes:
            for mode in ("random", "disjoint"):
                picked = [r for r in rows if r[0] == scene and r[1] == mode]
                if picked:
                    print(f"{budget:<16} {scene:<10} {mode:<9} mean {statistics.mean(r[3] for r in picked) / 60:>6.1f}m "
                          f"{statistics.mean(r[4] for r in picked):>8.4f} {statistics.mean(r[5] for r in picked):>8.4f}",
                          flush=True)


if __name__ == "__main__":
    main()
