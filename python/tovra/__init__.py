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
    tovra.pipeline              whole runs: train, train_spt, load_model, predict, score
    tovra.cli                   main(), the tovra command (also `python3 -m tovra`)

Importing it installs tovra's caching CPU allocator in the process (large tensors reuse
their memory instead of faulting in fresh pages; tovra._core.release_cached_cpu_memory()
hands it back) and sends everything tovra prints to sys.stdout.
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

__version__ = _core.__version__


def set_threads(threads):
    """Sets the compute threads of tovra and of PyTorch in this process (they share one
    setting); OpenBLAS keeps one thread of its own, which is fastest beside them."""
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    _core.set_threads(threads)


def _follow_stdout():
    # A live progress bar only where it can be redrawn: a terminal, not a notebook or a log.
    try:
        _core._set_live_output(bool(_sys.stdout.isatty()))
    except (AttributeError, ValueError):
        _core._set_live_output(False)


_follow_stdout()
