"""What tovra does to the process around it: memory, threads, devices, error types."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import warnings

import pytest
import torch

import tovra
from conftest import run_python, tiny_cli_args

RSS = textwrap.dedent("""
    import torch
    def rss_mb():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
    import tovra
    {setup}
    base = rss_mb()
    x = torch.ones(256 * 2**20 // 4)
    del x
    after_free = rss_mb() - base
    tovra.release_cached_memory()
    print(after_free, rss_mb() - base)
""")


@pytest.mark.parametrize("setup, kept", [("", False), ("tovra.use_caching_allocator()", True)],
                         ids=["import alone", "caching allocator asked for"])
def test_importing_tovra_leaves_the_allocator_alone_until_asked(setup, kept):
    done = run_python("-c", RSS.format(setup=setup))
    assert done.returncode == 0, done.stderr
    after_free, after_release = map(float, done.stdout.split())
    # A freed 256 MiB tensor goes back to the system with PyTorch's allocator; tovra's keeps
    # it for reuse until its cache is released.
    assert (after_free > 200) == kept, after_free
    assert after_release < 50, after_release


def test_a_long_call_hands_the_cache_back_when_it_ends(scene_files):
    script = textwrap.dedent(f"""
        import contextlib, io, torch, tovra
        from tovra.datasets.cubeset import HyperspectralDataset
        from tovra.rssp.routehead import train_router
        tovra.use_caching_allocator()
        ds = HyperspectralDataset(*{tuple(scene_files)!r})
        x = torch.ones(128 * 2**20 // 4); del x
        before = tovra._core.cpu_allocator_stats()["cached_bytes"]
        node = {{"left": {{"classes": [1, 2]}}, "right": {{"classes": [3, 4]}}}}
        with contextlib.redirect_stdout(io.StringIO()):
            train_router(node, ds.labels, ds.train_coords, ds.val_coords, torch.randn(32, 32, 8), d_model=8,
                         epochs=5, device="cpu")
        print(before, tovra._core.cpu_allocator_stats()["cached_bytes"])
    """)
    done = run_python("-c", script)
    assert done.returncode == 0, done.stderr
    before, after = map(int, done.stdout.splitlines()[-1].split())
    assert before >= 128 * 2**20 and after == 0


def without_threads(args):
    i = args.index("--threads")
    return args[:i] + args[i + 2:]


def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


@pytest.mark.skipif(len(allowed_cpus()) < 2 or shutil.which("taskset") is None,
                    reason="needs two CPUs and taskset")
def test_threads_follow_the_cpu_mask_in_python_and_the_command(scene_files, tovra_bin, tmp_path):
    two = ",".join(map(str, allowed_cpus()[:2]))
    done = subprocess.run(["taskset", "-c", two, sys.executable, "-c", "import tovra; print(tovra.default_threads())"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"
    cube, gt = scene_files
    args = without_threads(tiny_cli_args(tree=False))
    run = subprocess.run(["taskset", "-c", two, tovra_bin, "train", "--data", cube, "--gt", gt, *args,
                          "--out-dir", str(tmp_path / "run")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert json.loads((tmp_path / "run" / "metrics.json").read_text())["threads"] == 2


def cgroup_with_quota(cpus):
    """A real cgroup (v1's cpu controller or v2) limited to `cpus` CPUs, or None where this
    process may not make one."""
    for root, quota_file in (("/sys/fs/cgroup/cpu", "cpu.cfs_quota_us"), ("/sys/fs/cgroup", "cpu.max")):
        if not os.path.exists(os.path.join(root, quota_file if quota_file != "cpu.max" else "cgroup.controllers")):
            continue
        folder = os.path.join(root, f"tovra-test-{os.getpid()}")
        try:
            os.mkdir(folder)
            if quota_file == "cpu.max":
                with open(os.path.join(folder, "cpu.max"), "w") as f:
                    f.write(f"{cpus * 100000} 100000")
            else:
                with open(os.path.join(folder, "cpu.cfs_period_us"), "w") as f:
                    f.write("100000")
                with open(os.path.join(folder, "cpu.cfs_quota_us"), "w") as f:
                    f.write(str(cpus * 100000))
            return folder
        except OSError:
            if os.path.isdir(folder):
                os.rmdir(folder)
    return None


@pytest.mark.skipif(len(allowed_cpus()) < 3, reason="a quota of 2 CPUs shows only where more may be used")
def test_threads_follow_a_cgroup_quota(tovra_bin, scene_files, tmp_path):
    folder = cgroup_with_quota(2)
    if folder is None:
        pytest.skip("this process may not make a cgroup here (the quota files are read in test_device.cpp's "
                    "fake trees)")
    try:
        def enter():
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        cube, gt = scene_files
        args = without_threads(tiny_cli_args(tree=False))
        run = subprocess.run([tovra_bin, "train", "--data", cube, "--gt", gt, *args, "--out-dir", str(tmp_path / "q")],
                             capture_output=True, text=True, preexec_fn=enter)
        python = subprocess.run([sys.executable, "-c", "import tovra; print(tovra.default_threads())"],
                                capture_output=True, text=True, preexec_fn=enter)
    finally:
        os.rmdir(folder)
    assert run.returncode == 0, run.stderr
    assert json.loads((tmp_path / "q" / "metrics.json").read_text())["threads"] == 2
    assert python.stdout.strip() == "2", python.stderr


@pytest.mark.skipif(torch.cuda.is_available(), reason="this machine has a CUDA GPU")
def test_the_librarys_cuda_default_runs_on_the_cpu_with_one_warning(scene_files):
    from tovra import _runtime
    from tovra.datasets.cubeset import HyperspectralDataset
    from tovra.rssp.routehead import train_router
    _runtime._warned_about.clear()
    ds = HyperspectralDataset(*scene_files)
    node = {"left": {"classes": [1, 2]}, "right": {"classes": [3, 4]}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            router = train_router(node, ds.labels, ds.train_coords, ds.val_coords, torch.randn(32, 32, 8), d_model=8,
                                  epochs=5)  # device left at "cuda"
    assert router is not None and next(router.parameters()).device.type == "cpu"
    assert [str(w.message) for w in caught] == [
        "tovra: device='cuda' asked for, but PyTorch sees no CUDA GPU on this machine: running on the CPU"]
    assert caught[0].category is RuntimeWarning and caught[0].filename == __file__
    with pytest.raises(ValueError, match="device must be auto, cpu, cuda or cuda:N, got 'gpu'"):
        train_router(node, ds.labels, ds.train_coords, ds.val_coords, torch.randn(32, 32, 8), d_model=8, device="gpu")


def unreadable_file_check(path, call):
    """Runs `call` (Python source using `path`) where `path` cannot be read: as this user
    when not root, else as nobody (root reads every file)."""
    os.chmod(path, 0)
    preexec = None
    if os.geteuid() == 0:
        os.chmod(os.path.dirname(path), 0o755)
        preexec = lambda: os.setuid(65534)  # noqa: E731
    script = f"import tovra, tovra.pipeline as tp\ntry:\n    {call}\nexcept OSError as e:\n" \
             f"    print(type(e).__name__, e)\n"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, preexec_fn=preexec,
                          env={**os.environ, "PYTHONPATH": ":".join(os.path.abspath(p) for p in sys.path if p)})


def test_files_that_cannot_be_read_are_pythons_os_errors(scene_files, tmp_path):
    import tovra.pipeline as tp
    from tovra.datasets.cubeset import HyperspectralDataset
    cube, gt = scene_files
    missing = tmp_path / "missing.mat"
    cases = [
        (lambda: HyperspectralDataset(missing, gt), FileNotFoundError, f"cannot open '{missing}': no such file"),
        (lambda: HyperspectralDataset(tmp_path, gt), IsADirectoryError, f"cannot open '{tmp_path}': it is a folder"),
        (lambda: tp.load_model(tmp_path / "none.pt"), FileNotFoundError, "none.pt': no such file"),
        (lambda: tp.load_scene(cube, tmp_path / "gt.tif"), FileNotFoundError, "gt.tif': no such file"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as error:
            call()
        assert message in str(error.value)
        assert isinstance(error.value, OSError)
    # In a folder of its own that anyone may enter, so that only the file's mode refuses.
    folder = tempfile.mkdtemp(prefix="tovra-locked-")
    try:
        locked = os.path.join(folder, "cube.mat")
        shutil.copy(cube, locked)
        done = unreadable_file_check(locked, f"tp.load_model({locked!r})")
    finally:
        shutil.rmtree(folder)
    assert done.stdout.strip() == f"PermissionError cannot open '{locked}': permission denied", done.stderr
