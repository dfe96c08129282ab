"""Dice and cross-entropy + Dice criteria for per-pixel class scores.

Scores are (B, K, H, W) logits, targets (B, H, W) int64 labels below K; class 0 is the
background. Both criteria return a 0-dimensional tensor through which gradients reach the
scores. Python modules of PyTorch's operations, the same as the C++ criteria the command's
"dice" loss uses.
"""

import torch
from torch import nn
from torch.nn import functional as F

from tovra import _check


class DiceLoss(nn.Module):
    """Per-class Dice loss, ignoring background (class 0).

    1 − the mean over classes 1 … K − 1 of (2 Σ p·y + smooth) / (Σ p + Σ y + smooth), the sums
    over the whole batch, pixels whose target is `ignore_index` left out. `smooth` and
    `ignore_index` are read at every call."""

    def __init__(self, smooth=1.0, ignore_index=0):
        super().__init__()
        self.smooth = _check.real("smooth", smooth)
        self.ignore_index = _check.integer("ignore_index", ignore_index)

    def forward(self, logits, targets):
        if logits.dim() != 4:
            raise RuntimeError(f"DiceLoss: expected (B, K, H, W) scores, got {list(logits.shape)}")
        if targets.dim() != 3:
            raise RuntimeError(f"DiceLoss: expected (B, H, W) targets, got {list(targets.shape)}")
        k = logits.shape[1]
        probs = torch.softmax(logits, 1)
        onehot = F.one_hot(targets.clamp(min=0), k).permute(0, 3, 1, 2).to(torch.float32)
        mask = targets.ne(self.ignore_index).to(torch.float32).unsqueeze(1)
        probs = probs * mask
        onehot = onehot * mask
        intersection = (probs * onehot).sum((0, 2, 3))
        cardinality = probs.sum((0, 2, 3)) + onehot.sum((0, 2, 3))
        dice = (2.0 * intersection + self.smooth) / (cardinality + self.smooth)
        return 1.0 - dice[1:].mean()


class CEDiceLoss(nn.Module):
    """Combined CrossEntropy + Dice loss.

    ce_weight × cross-entropy (mean over the pixels whose target is not `ignore_index`) +
    dice_weight × DiceLoss; `ce` and `dice` are its two criteria."""

    def __init__(self, ce_weight=0.5, dice_weight=0.5, ignore_index=0):
        super().__init__()
        ignore_index = _check.integer("ignore_index", ignore_index)
        self.ce = nn.CrossEntropyLoss(ignore_index=ignore_index)
        self.dice = DiceLoss(1.0, ignore_index)
        self.ce_weight = _check.real("ce_weight", ce_weight)
        self.dice_weight = _check.real("dice_weight", dice_weight)

    def forward(self, logits, targets):
        return self.ce_weight * self.ce(logits, targets) + self.dice_weight * self.dice(logits, targets)
