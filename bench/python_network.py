"""tovra's Python network beside its C++ network: one training epoch with the Python modules.

Usage: python_network.py FIGURE --threads N --reps R [--build-dir DIR]
FIGURE is epoch/salinas_a or epoch/indian_pines. The epoch is bench_tovra's: the same scene
(same generator, same seed), HyperspectralNet at its defaults kept across repetitions, a
Python AdamW (lr 1e-4, weight decay 1e-4), masked cross-entropy; tovra's caching allocator
installed as bench_tovra installs it. Prints one JSON object: {"figure", "times" (seconds
per repetition), "peak_rss_mb"}.
"""
import argparse
import json
import os
import resource
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = {"salinas_a": (204, 83, 86, 15), "indian_pines": (200, 145, 145, 17)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("figure", choices=[f"epoch/{s}" for s in SIZES])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    import torch
    import torch.nn.functional as F

    import tovra
    from tovra.models.cubenet import HyperspectralNet

    tovra.use_caching_allocator()
    tovra.set_threads(args.threads)
    bands, height, width, classes = SIZES[args.figure.split("/")[1]]
    torch.manual_seed(0)
    cube = torch.randn(1, bands, height, width).cumsum(1)
    cube = (cube - cube.mean()) / cube.std()
    labels = torch.randint(1, classes, (1, height, width))
    labels.masked_fill_(torch.rand(1, height, width) > 0.2, 0)
    net = HyperspectralNet(bands, classes)
    net.train()
    optimiser = torch.optim.AdamW(net.parameters(), lr=1e-4, weight_decay=1e-4)
    times = []
    for _ in range(args.reps):
        start = time.perf_counter()
        optimiser.zero_grad()
        loss = F.cross_entropy(net(cube), labels, ignore_index=0)
        loss.backward()
        optimiser.step()
        loss.item()
        times.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"figure": args.figure, "times": times, "peak_rss_mb": peak}))


if __name__ == "__main__":
    main()
