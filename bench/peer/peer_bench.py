"""The Python peer of tovra's benchmarks: the same figures with Python PyTorch.

Usage: peer_bench.py FIGURE --threads N --reps R [--compile]
Prints one JSON object: {"figure", "times" (seconds per repetition), "peak_rss_mb", "torch"
(its version), "compile_seconds" (with --compile: the first call, which compiles, timed apart
from the repetitions; null without)}.

The epoch and validation figures compute the scene's continuum removal (no parameters) in
their first call and reuse it, as tovra's training and its benchmarks do. --compile runs the
network after it through torch.compile with the default (Inductor) backend; the optimiser's
step stays eager. Only those figures take --compile.
"""
import argparse
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from tovra_peer import ContinuumRemoval, HyperspectralNet, SpectralSSMEncoder, SSSRRouter  # noqa: E402

SIZES = {"salinas_a": (204, 83, 86, 15), "indian_pines": (200, 145, 145, 17)}


def scene(size):
    bands, height, width, classes = SIZES[size]
    torch.manual_seed(0)
    cube = torch.randn(1, bands, height, width).cumsum(1)
    cube = (cube - cube.mean()) / cube.std()
    labels = torch.randint(1, classes, (1, height, width))
    labels.masked_fill_(torch.rand(1, height, width) > 0.2, 0)
    return cube, labels


def network(net, cube, compile_it):
    """net's forward on cube, its continuum removal computed at the first call and kept."""
    removed = []
    forward = torch.compile(net.from_removed) if compile_it else net.from_removed

    def run():
        if not removed:
            with torch.no_grad():
                removed.append(net.continuum_removal(cube))
        return forward(removed[0])
    return run


def epoch(size, compile_it=False):
    cube, labels = scene(size)
    bands, _, _, classes = SIZES[size]
    net = HyperspectralNet(bands, classes)
    net.train()
    forward = network(net, cube, compile_it)
    optimiser = torch.optim.AdamW(net.parameters(), lr=1e-4, weight_decay=1e-4)

    def run():
        optimiser.zero_grad()
        loss = F.cross_entropy(forward(), labels, ignore_index=0)
        loss.backward()
        optimiser.step()
        loss.item()
    return run


def validation(size, compile_it=False):
    cube, _ = scene(size)
    bands, _, _, classes = SIZES[size]
    net = HyperspectralNet(bands, classes)
    net.eval()
    forward = network(net, cube, compile_it)

    def run():
        with torch.no_grad():
            forward()
    return run


def continuum_removal():
    cube, _ = scene("indian_pines")
    cr = ContinuumRemoval()

    def run():
        with torch.no_grad():
            cr(cube)
    return run


def gemm():
    torch.manual_seed(0)
    a, b = torch.randn(4096, 4096), torch.randn(4096, 4096)
    return lambda: torch.mm(a, b)


def conv3d():
    torch.manual_seed(0)
    conv = torch.nn.Conv3d(8, 8, (7, 3, 3), padding=(3, 1, 1))
    x = torch.randn(1, 8, 200, 145, 145)

    def run():
        with torch.no_grad():
            conv(x)
    return run


def pixels(n=2043, bands=200, classes=16):
    torch.manual_seed(0)
    spectra = torch.randn(n, bands).cumsum(1)
    spectra = (spectra - spectra.mean()) / spectra.std()
    return spectra, torch.randint(0, classes, (n,))


def ssm_epoch():
    """One pre-training epoch: mini-batches of 512 spectra through encoder and head."""
    spectra, targets = pixels()
    encoder = SpectralSSMEncoder(64, 16)
    head = torch.nn.Linear(64, 16)
    optimiser = torch.optim.AdamW(list(encoder.parameters()) + list(head.parameters()), lr=1e-3,
                                  weight_decay=1e-4)

    def run():
        encoder.train()
        order = torch.randperm(spectra.shape[0])
        for start in range(0, spectra.shape[0], 512):
            idx = order[start:start + 512]
            loss = F.cross_entropy(head(encoder(spectra[idx][:, :, None, None]).squeeze(-1).squeeze(-1)), targets[idx])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
    return run


def router():
    """200 full-batch router epochs on 2,000 fingerprints."""
    torch.manual_seed(0)
    fingerprints = torch.randn(2000, 64)
    targets = (fingerprints[:, 0] > 0).float()
    weights = torch.ones(2000)

    def run():
        model = SSSRRouter(64)
        optimiser = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=1e-4)
        for _ in range(200):
            model.train()
            loss = (F.binary_cross_entropy(model(fingerprints), targets, reduction="none") * weights).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
    return run


def fingerprints():
    """The fingerprint map of an Indian Pines-sized scene with the frozen encoder."""
    torch.manual_seed(0)
    cube = torch.randn(200, 145 * 145).cumsum(0).t().contiguous()
    encoder = SpectralSSMEncoder(64, 16)
    encoder.eval()

    def run():
        with torch.no_grad():
            for start in range(0, cube.shape[0], 4096):
                encoder.encode(cube[start:start + 4096])
    return run


FIGURES = {
    "ssm_epoch": ssm_epoch,
    "router": router,
    "fingerprints": fingerprints,
    "epoch/salinas_a": lambda compile_it=False: epoch("salinas_a", compile_it),
    "epoch/indian_pines": lambda compile_it=False: epoch("indian_pines", compile_it),
    "val/salinas_a": lambda compile_it=False: validation("salinas_a", compile_it),
    "val/indian_pines": lambda compile_it=False: validation("indian_pines", compile_it),
    "continuum_removal": continuum_removal,
    "ceiling/gemm": gemm,
    "ceiling/conv3d": conv3d,
}

COMPILABLE = sorted(f for f in FIGURES if f.startswith(("epoch/", "val/")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("figure", choices=sorted(FIGURES))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--compile", action="store_true",
                        help="the network through torch.compile (Inductor); epoch and val figures only")
    args = parser.parse_args()
    if args.compile and args.figure not in COMPILABLE:
        parser.error(f"--compile: figure '{args.figure}' has no network to compile (one of {', '.join(COMPILABLE)})")
    if args.compile and not hasattr(torch, "compile"):
        parser.error(f"--compile: torch {torch.__version__} has no torch.compile (2.0 or later)")
    torch.set_num_threads(args.threads)
    run = FIGURES[args.figure](True) if args.compile else FIGURES[args.figure]()
    compile_seconds = None
    if args.compile:
        start = time.perf_counter()
        run()
        compile_seconds = time.perf_counter() - start
    times = []
    for _ in range(args.reps):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"figure": args.figure, "times": times, "peak_rss_mb": peak, "torch": torch.__version__,
                      "compile_seconds": compile_seconds}))


if __name__ == "__main__":
    main()
