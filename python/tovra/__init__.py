"""tovra: a class for every pixel of a hyperspectral scene.

The package is tovra's C++ core with a Python face: every module below runs the same code as
the `tovra` command, and tensors cross without copies.

    tovra.datasets.cubeset      HyperspectralDataset, _find_keys
    tovra.models.voxstack       Single3DBlock, Spectral3DStack
    tovra.models.planenc        ConvBlock, Encoder2D
    tovra.models.cubenet        HyperspectralNet
    tovra.losses                DiceLoss, CEDiceLoss
    tovra.rssp.ssmwarm          pretrain_ssm
    tovra.rssp.routehead        SSSRRouter, train_router
    tovra.rssp.treefit          NodeDataset, compute_node_metrics, get_node_epochs,
                                train_node, train_tree, ...
    tovra.pipeline              whole runs: train, train_spt, load_model, predict, score;
                                from records to maps: build_tree, TreeModel
    tovra.cli                   main(), the tovra command (also `python3 -m tovra`)

The networks are Python modules of PyTorch's layers and tovra's operators, torch.ops.tovra.*
(the direct 3D convolution, batch-norm + ReLU, the selective scan, continuum removal, the
frozen encoder pass; see tovra._ops), which any PyTorch model can call too.

Importing it registers those operators and sends everything tovra prints to sys.stdout;
it leaves PyTorch's allocator alone. use_caching_allocator() installs tovra's caching CPU
allocator, as the tovra command does.
"""

import sys as _sys

import torch as _torch  # the extension's tensors are PyTorch's: load it first

from tovra._build import load_core as _load_core

_core = _load_core()  # one line naming a missing system library or another torch release


def _allow_libtorch_type_tags():
    # LibTorch's pickler, which writes every file of tovra's, tags dicts and lists with
    # torch.jit._pickle.restore_type_tag and builds typed lists with build_intlist and its
    # kin, functions that hand their value back; torch 2.6 and later load weights-only by
    # default and refuse any global they were not told of, so that torch.load(model.pt)
    # would fail. Allowing these is what their error message proposes.
    serialization = getattr(_torch, "serialization", None)
    if serialization is not None and hasattr(serialization, "add_safe_globals"):
        import torch.jit._pickle as jit_pickle
        names = ("restore_type_tag", "build_intlist", "build_doublelist", "build_boollist", "build_tensorlist")
        serialization.add_safe_globals([getattr(jit_pickle, n) for n in names if hasattr(jit_pickle, n)])


_allow_libtorch_type_tags()
from tovra import _ops  # noqa: F401  (the operators' fake kernels)

__version__ = _core.__version__


def set_threads(threads):
    """Sets the compute threads of tovra and of PyTorch in this process (they share one
    setting); OpenBLAS keeps one thread of its own, which is fastest beside them."""
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    _core.set_threads(threads)


def default_threads():
    """The default number of compute threads: the CPUs this process may run on (its affinity
    mask), fewer where a cgroup CPU quota allows fewer; what threads=None means everywhere."""
    return _core.pipeline.default_threads()


def use_caching_allocator(cache_limit_bytes=0):
    """Makes tovra's caching allocator PyTorch's CPU allocator in this process, as the tovra
    command does: large blocks (1 MiB and up) freed by any tensor are kept for reuse, so that
    an epoch's activations do not fault in fresh pages every epoch (on a whole scene that
    halves an epoch's time). The cache holds at most `cache_limit_bytes` (0: a quarter of
    the physical memory); tovra's long calls (train, train_spt, predict, train_node,
    train_tree, ...) hand what it holds back to the system when they end, and
    release_cached_memory() does so at any time. It stays installed until the process ends;
    later calls do nothing."""
    if isinstance(cache_limit_bytes, bool) or not isinstance(cache_limit_bytes, int) or cache_limit_bytes < 0:
        raise ValueError(f"cache_limit_bytes must be a non-negative integer, got {cache_limit_bytes!r}")
    _core.install_caching_cpu_allocator(cache_limit_bytes)


def release_cached_memory():
    """Returns what tovra's caching allocator keeps for reuse to the system (nothing to do
    where it is not installed)."""
    _core.release_cached_cpu_memory()


def _follow_stdout():
    # A live progress bar only where it can be redrawn: a terminal, not a notebook or a log.
    try:
        _core._set_live_output(bool(_sys.stdout.isatty()))
    except (AttributeError, ValueError):
        _core._set_live_output(False)


_follow_stdout()
