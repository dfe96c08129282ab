"""The RSSP tree trainer: node datasets, node metrics, progress texts, node and tree training.

Every node of the class tree trains its own seeded ensemble of HyperspectralNet networks
over its classes only, relabelled locally (the node's classes in ascending global order
become 1 … k; 0 marks pixels that are not scored), one full-scene step per epoch, with
warm-up, a plateau scheduler on the training loss, validation every `val_interval` epochs,
early stopping and the best validation state kept. Inner nodes with fingerprints also train
a router. Trained weights come back as CPU copies in dicts with the keys of TrainedNode
("forests", "router_state", "node_classes", "num_classes", "num_bands", "num_filters",
"num_blocks", "base_filters", "d_model") and ForestEntry ("state_dict", "global_to_local",
"local_to_global", "num_classes", "num_bands", "num_filters", "num_blocks",
"base_filters"). The only file written is "training_history.csv" in `out_dir`.
"""

import torch
from torch.utils.data import Dataset

from tovra import _check, _core, _runtime
from tovra.models import cubenet  # noqa: F401  (the network, loaded with the trainer)
from tovra.rssp import routehead  # noqa: F401


class NodeDataset(Dataset):
    """One split of one node: the split's pixels of the node's classes, with local labels.

    `data` is the cube as given (not copied); `global_to_local` numbers the node's classes
    in ascending order 1 … k and `local_to_global` inverts it; `num_classes` is k + 1;
    `split_mask` holds the local id at every pixel of the split whose class belongs to the
    node and 0 elsewhere; `num_pixels` counts them. Length 1; the item is (data, split_mask).
    """

    def __init__(self, data, labels, node_classes, split_coords):
        r = _core.rssp.node_dataset(
            _check.tensor("data", data), _check.tensor("labels", labels),
            _check.integers("node_classes", node_classes), _check.coords("split_coords", split_coords))
        self.data = data
        self.global_to_local = r["global_to_local"]
        self.local_to_global = r["local_to_global"]
        self.num_classes = r["num_classes"]
        self.split_mask = r["split_mask"]
        self.num_pixels = r["num_pixels"]

    def __len__(self):
        return 1

    def __getitem__(self, idx):
        return self.data, self.split_mask


def compute_node_metrics(pred, target, num_classes):
    """(OA, mIoU, Dice, precision, recall, AA, kappa) of scores pred (N, K, H, W) against
    local targets (N, H, W) on the pixels whose target is not 0."""
    return _core.rssp.compute_node_metrics(_check.tensor("pred", pred), _check.tensor("target", target),
                                           _check.integer("num_classes", num_classes))


def _elapsed_str(start):
    """Whole seconds since `start` (time.time() seconds) as "1h 2m 5s", "1m 5s" or "5s"."""
    return _core.rssp._elapsed_str(_check.real("start", start))


def _colorize_metric(name, value):
    """name + " " + value with four decimals, in GREEN (≥ 0.9), YELLOW (≥ 0.7) or RED."""
    return _core.rssp._colorize_metric(_check.text("name", name), _check.real("value", value))


def get_node_epochs(base_epochs, node_classes, total_classes):
    """base_epochs for a node holding all classes, else max(trunc(base_epochs × k /
    total_classes), base_epochs // 2) for its k classes."""
    return _core.rssp.get_node_epochs(_check.integer("base_epochs", base_epochs),
                                      _check.integers("node_classes", node_classes),
                                      _check.integer("total_classes", total_classes))


def _node_options(ssm_d_model, base_epochs, num_forests, base_filters, num_filters, num_blocks, lr, device, node_id,
                  loss_type, focal_gamma, patience, min_epochs, leaf_forests, warmup_epochs, val_interval, out_dir,
                  global_start):
    i, r, t = _check.integer, _check.real, _check.text
    return dict(
        ssm_d_model=i("ssm_d_model", ssm_d_model), base_epochs=i("base_epochs", base_epochs),
        num_forests=i("num_forests", num_forests), base_filters=i("base_filters", base_filters),
        num_filters=i("num_filters", num_filters), num_blocks=i("num_blocks", num_blocks), lr=r("lr", lr),
        device=_runtime.resolve("device", device), node_id=t("node_id", node_id), loss_type=t("loss_type", loss_type),
        focal_gamma=r("focal_gamma", focal_gamma), patience=i("patience", patience),
        min_epochs=i("min_epochs", min_epochs), leaf_forests=i("leaf_forests", leaf_forests),
        warmup_epochs=i("warmup_epochs", warmup_epochs), val_interval=i("val_interval", val_interval),
        out_dir=_check.optional(_check.path, "out_dir", out_dir),
        global_start=_check.optional(_check.real, "global_start", global_start))


def _scene(data, labels, train_coords, val_coords, fp_map):
    return (_check.tensor("data", data, torch.float32), _check.tensor("labels", labels, torch.int64),
            _check.coords("train_coords", train_coords), _check.coords("val_coords", val_coords),
            _check.optional(_check.tensor, "fp_map", fp_map))


def train_node(node, data, labels, total_classes, train_coords, val_coords, fp_map, ssm_d_model=64, base_epochs=300,
               num_forests=5, base_filters=32, num_filters=8, num_blocks=3, lr=0.0001, device="cuda", node_id="root",
               loss_type="ce", focal_gamma=2.0, patience=50, min_epochs=40, leaf_forests=3, warmup_epochs=0,
               val_interval=20, out_dir=None, global_start=None):
    """Trains one node of the class tree: its ensemble (member i seeded with 42 + i) and, for
    a node with two children and a fingerprint map, its router. Prints its progress and
    returns the node's TrainedNode record (see the module documentation). `device` "cuda"
    runs on the CPU, with a warning, where there is no GPU."""
    _check.mapping("node", node)
    data, labels, train_coords, val_coords, fp_map = _scene(data, labels, train_coords, val_coords, fp_map)
    with _runtime.cached_memory_released():
        return _core.rssp.train_node(
            node, data, labels, _check.integer("total_classes", total_classes), train_coords, val_coords, fp_map,
            **_node_options(ssm_d_model, base_epochs, num_forests, base_filters, num_filters, num_blocks, lr, device,
                            node_id, loss_type, focal_gamma, patience, min_epochs, leaf_forests, warmup_epochs,
                            val_interval, out_dir, global_start))


def train_tree(tree, data, labels, total_classes, train_coords, val_coords, fp_map, ssm_d_model=64, base_epochs=300,
               num_forests=5, base_filters=32, num_filters=8, num_blocks=3, lr=0.0001, device="cuda", node_id="root",
               loss_type="ce", focal_gamma=2.0, patience=50, min_epochs=40, leaf_forests=3, warmup_epochs=0,
               val_interval=20, out_dir=None, global_start=None):
    """Trains `tree` and every child subtree with at least two classes, naming the children of
    a node n "n_L" and "n_R", with one start time for the whole run. Returns a dict of node
    name → TrainedNode record, in training order."""
    _check.mapping("tree", tree)
    data, labels, train_coords, val_coords, fp_map = _scene(data, labels, train_coords, val_coords, fp_map)
    with _runtime.cached_memory_released():
        return _core.rssp.train_tree(
            tree, data, labels, _check.integer("total_classes", total_classes), train_coords, val_coords, fp_map,
            **_node_options(ssm_d_model, base_epochs, num_forests, base_filters, num_filters, num_blocks, lr, device,
                            node_id, loss_type, focal_gamma, patience, min_epochs, leaf_forests, warmup_epochs,
                            val_interval, out_dir, global_start))
