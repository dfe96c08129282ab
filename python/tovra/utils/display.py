"""The console display kit: style texts, logo and flower art, banners and the epoch bar.

Style texts are ANSI escape sequences when standard output is a terminal and NO_COLOR is
unset (FORCE_COLOR switches them on), empty texts otherwise; they are fixed when tovra is
imported.
"""

from tovra import _check, _core

_styles = _core.display.styles()
BOLD = _styles["BOLD"]
CYAN = _styles["CYAN"]
GRAY = _styles["GRAY"]
GREEN = _styles["GREEN"]
YELLOW = _styles["YELLOW"]
RED = _styles["RED"]
MAGENTA = _styles["MAGENTA"]
RESET = _styles["RESET"]
TOVRA_FLOWER = _styles["TOVRA_FLOWER"]
del _styles


def print_logo():
    """Prints the tovra logo."""
    _core.display.print_logo()


def node_banner(node_id, node_classes, num_classes, epochs, actual_forests, loss_type, focal_gamma,
                train_pixels, val_pixels):
    """The banner that opens the training of one tree node."""
    return _core.display.node_banner(
        _check.text("node_id", node_id), _check.integers("node_classes", node_classes),
        _check.integer("num_classes", num_classes), _check.integer("epochs", epochs),
        _check.integer("actual_forests", actual_forests), _check.text("loss_type", loss_type),
        _check.real("focal_gamma", focal_gamma), _check.integer("train_pixels", train_pixels),
        _check.integer("val_pixels", val_pixels))


def forest_banner(forest_idx, actual_forests, seed, node_id):
    """The banner that opens one ensemble member; forest_idx counts from 0."""
    return _core.display.forest_banner(
        _check.integer("forest_idx", forest_idx), _check.integer("actual_forests", actual_forests),
        _check.integer("seed", seed), _check.text("node_id", node_id))


def epoch_bar(epoch, epochs, loss, *, interval, val_loss=None, oa=None, miou=None, aa=None, kappa=None):
    """Progress of one epoch: a live bar on a terminal, one line per validated epoch otherwise."""
    opt = lambda name, v: _check.optional(_check.real, name, v)  # noqa: E731
    _core.display.epoch_bar(
        _check.integer("epoch", epoch), _check.integer("epochs", epochs), _check.real("loss", loss),
        _check.integer("interval", interval), opt("val_loss", val_loss), opt("oa", oa), opt("miou", miou),
        opt("aa", aa), opt("kappa", kappa))


def forest_done_line(forest_idx, actual_forests, best_val_miou, best_epoch, best_oa, best_aa, best_kappa,
                     elapsed_text):
    """The line that closes one ensemble member; forest_idx counts from 0."""
    return _core.display.forest_done_line(
        _check.integer("forest_idx", forest_idx), _check.integer("actual_forests", actual_forests),
        _check.real("best_val_miou", best_val_miou), _check.integer("best_epoch", best_epoch),
        _check.real("best_oa", best_oa), _check.real("best_aa", best_aa), _check.real("best_kappa", best_kappa),
        _check.text("elapsed_text", elapsed_text))


def _c(text, color):
    """`text` wrapped in `color` and RESET."""
    return _core.display._c(_check.text("text", text), _check.text("color", color))
