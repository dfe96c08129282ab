"""Every public name of the package, with its parameters' names, order and defaults."""

import importlib
import inspect

import pytest

R = inspect.Parameter.empty  # a required parameter

NODE_DEFAULTS = [("ssm_d_model", 64), ("base_epochs", 300), ("num_forests", 5), ("base_filters", 32),
                 ("num_filters", 8), ("num_blocks", 3), ("lr", 0.0001), ("device", "cuda"), ("node_id", "root"),
                 ("loss_type", "ce"), ("focal_gamma", 2.0), ("patience", 50), ("min_epochs", 40),
                 ("leaf_forests", 3), ("warmup_epochs", 0), ("val_interval", 20), ("out_dir", None),
                 ("global_start", None)]
SCENE_ARGS = [("data", R), ("labels", R), ("total_classes", R), ("train_coords", R), ("val_coords", R), ("fp_map", R)]

# module, name, [(parameter, default)]; methods as "Class.method".
TABLE = [
    ("tovra.cli", "main", []),
    ("tovra.datasets.cubeset", "HyperspectralDataset",
     [("data_path", R), ("gt_path", R), ("split", "train"), ("train_ratio", 0.2), ("val_ratio", 0.1),
      ("data_key", None), ("labels_key", None), ("seed", 42), ("use_fp16", False)]),
    ("tovra.datasets.cubeset", "_find_keys", [("mat", R)]),
    ("tovra.models.voxstack", "Single3DBlock", [("in_filters", R), ("out_filters", R), ("kernel_size", (7, 3, 3))]),
    ("tovra.models.voxstack", "Single3DBlock.forward", [("x", R)]),
    ("tovra.models.voxstack", "Spectral3DStack",
     [("num_bands", R), ("num_filters", 8), ("num_blocks", 3), ("kernel_size", (7, 3, 3))]),
    ("tovra.models.voxstack", "Spectral3DStack.forward", [("x", R)]),
    ("tovra.models.planenc", "ConvBlock", [("in_channels", R), ("out_channels", R), ("dropout", 0.3)]),
    ("tovra.models.planenc", "ConvBlock.forward", [("x", R)]),
    ("tovra.models.planenc", "Encoder2D", [("in_channels", R), ("base_filters", 64)]),
    ("tovra.models.planenc", "Encoder2D.forward", [("x", R)]),
    ("tovra.models.cubenet", "HyperspectralNet",
     [("num_bands", R), ("num_classes", R), ("num_filters", 8), ("num_blocks", 3), ("base_filters", 32),
      ("use_fp16", False)]),
    ("tovra.models.cubenet", "HyperspectralNet.forward", [("x", R)]),
    ("tovra.losses", "DiceLoss", [("smooth", 1.0), ("ignore_index", 0)]),
    ("tovra.losses", "DiceLoss.forward", [("logits", R), ("targets", R)]),
    ("tovra.losses", "CEDiceLoss", [("ce_weight", 0.5), ("dice_weight", 0.5), ("ignore_index", 0)]),
    ("tovra.losses", "CEDiceLoss.forward", [("logits", R), ("targets", R)]),
    ("tovra.rssp.ssmwarm", "pretrain_ssm",
     [("data", R), ("labels", R), ("train_coords", R), ("val_coords", R), ("d_model", 64), ("d_state", 16),
      ("num_classes", None), ("epochs", 300), ("lr", 0.001), ("batch_size", 512), ("device", "cuda"),
      ("save_path", "ssmwarmed.pt")]),
    ("tovra.rssp.routehead", "SSSRRouter", [("d_model", 64)]),
    ("tovra.rssp.routehead", "SSSRRouter.forward", [("fingerprints", R)]),
    ("tovra.rssp.routehead", "train_router",
     [("node", R), ("labels", R), ("train_coords", R), ("val_coords", R), ("fp_map", R), ("d_model", 64),
      ("epochs", 200), ("lr", 0.001), ("device", "cuda")]),
    ("tovra.rssp.treefit", "NodeDataset", [("data", R), ("labels", R), ("node_classes", R), ("split_coords", R)]),
    ("tovra.rssp.treefit", "compute_node_metrics", [("pred", R), ("target", R), ("num_classes", R)]),
    ("tovra.rssp.treefit", "_elapsed_str", [("start", R)]),
    ("tovra.rssp.treefit", "_colorize_metric", [("name", R), ("value", R)]),
    ("tovra.rssp.treefit", "get_node_epochs", [("base_epochs", R), ("node_classes", R), ("total_classes", R)]),
    ("tovra.rssp.treefit", "train_node", [("node", R)] + SCENE_ARGS + NODE_DEFAULTS),
    ("tovra.rssp.treefit", "train_tree", [("tree", R)] + SCENE_ARGS + NODE_DEFAULTS),
    # The components the Parts call but do not define, as their call sites use them.
    ("tovra.preprocessing.continuum_removal", "ContinuumRemoval", [("use_fp16", False)]),
    ("tovra.models.se_block", "SEBlock", [("channels", R), ("reduction", 16)]),
    ("tovra.models.decoder_2d", "Decoder2D", [("num_classes", R), ("base_filters", R)]),
    ("tovra.models.losses", "build_criterion", [("loss_type", "ce"), ("focal_gamma", 2.0), ("ignore_index", 0)]),
    ("tovra.models.spectral_ssm", "SpectralSSMEncoder", [("d_model", 64), ("d_state", 16)]),
    ("tovra.utils.display", "print_logo", []),
    ("tovra.utils.display", "node_banner",
     [("node_id", R), ("node_classes", R), ("num_classes", R), ("epochs", R), ("actual_forests", R),
      ("loss_type", R), ("focal_gamma", R), ("train_pixels", R), ("val_pixels", R)]),
    ("tovra.utils.display", "forest_banner", [("forest_idx", R), ("actual_forests", R), ("seed", R), ("node_id", R)]),
    ("tovra.utils.display", "forest_done_line",
     [("forest_idx", R), ("actual_forests", R), ("best_val_miou", R), ("best_epoch", R), ("best_oa", R),
      ("best_aa", R), ("best_kappa", R), ("elapsed_text", R)]),
    ("tovra.utils.display", "_c", [("text", R), ("color", R)]),
    ("tovra.data", "indian_pines_path", []),
    ("tovra.train", "main", []),
    ("tovra.train_rssp", "main", []),
    ("tovra.predict", "main", []),
    ("tovra.visualize", "main", []),
]


def resolve(module_name, name):
    obj = importlib.import_module(module_name)
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module_name, name, expected", TABLE, ids=[f"{m}.{n}" for m, n, _ in TABLE])
def test_signature(module_name, name, expected):
    obj = resolve(module_name, name)
    signature = inspect.signature(obj.__init__ if inspect.isclass(obj) else obj)
    params = [p for p in signature.parameters.values() if p.name != "self"]
    assert [(p.name, p.default) for p in params] == expected
    for p in params:  # every one can be given by position or by keyword
        assert p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD, p


def test_display_kit_names_exist():
    display = importlib.import_module("tovra.utils.display")
    for name in ("BOLD", "CYAN", "GRAY", "GREEN", "YELLOW", "RED", "MAGENTA", "RESET", "TOVRA_FLOWER"):
        assert isinstance(getattr(display, name), str)
    params = list(inspect.signature(display.epoch_bar).parameters)
    assert params[:3] == ["epoch", "epochs", "loss"] and "interval" in params and "kappa" in params


def test_version_and_documentation():
    import tovra
    assert tovra.__version__.count(".") == 2
    router = resolve("tovra.rssp.routehead", "SSSRRouter")
    assert inspect.getdoc(router).splitlines()[:2] == ["Selective Spectral State Router.",
                                               "Per-node routing head: SSM fingerprint → p_left ∈ (0, 1)."]
    assert resolve("tovra.losses", "DiceLoss").__doc__.startswith("Per-class Dice loss, ignoring background (class 0).")
    assert resolve("tovra.losses", "CEDiceLoss").__doc__.startswith("Combined CrossEntropy + Dice loss.")
