"""Python's runs in the docs' blocks at the tiny budget (tiny.py), whatever a block asks for."""

import functools

from tiny import TINY, TREE_ONLY


def _forced(function, values):
    @functools.wraps(function)
    def run(*args, **kwargs):
        kwargs.update(values)
        return function(*args, **kwargs)
    return run


import tovra.pipeline as _tp  # noqa: E402
import tovra.rssp.ssmwarm as _ssmwarm  # noqa: E402
import tovra.rssp.treefit as _treefit  # noqa: E402

_tp.train = _forced(_tp.train, {k: v for k, v in TINY.items() if k not in TREE_ONLY})
_tp.train_spt = _forced(_tp.train_spt, TINY)
_ssmwarm.pretrain_ssm = _forced(_ssmwarm.pretrain_ssm, dict(epochs=2, device="cpu"))
_treefit.train_tree = _forced(_treefit.train_tree, dict(base_epochs=2, num_forests=1, leaf_forests=1, base_filters=4,
                                                        num_filters=2, num_blocks=1, val_interval=1, device="cpu"))
