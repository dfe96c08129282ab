"""tovra from Python, start to finish, on Salinas-A.

    /usr/bin/python3 examples/salinas_a.py [--data-dir DIR] [--out-dir runs/example]

Salinas-A is an 83 × 86 pixel AVIRIS scene with 204 bands and 6 crop classes
(SalinasA_corrected.mat and SalinasA_gt.mat; DIR defaults to $TOVRA_DATA_DIR/salinas_a).
With the default budget the run takes about a quarter of an hour on two cores.
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")  # draw into files; no window needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tovra  # noqa: E402
import tovra.pipeline as tp  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--data-dir", default=os.path.join(os.environ.get("TOVRA_DATA_DIR", "data"), "salinas_a"))
parser.add_argument("--out-dir", default="runs/example")
parser.add_argument("--epochs", type=int, default=100)
parser.add_argument("--ssm-epochs", type=int, default=60)
args = parser.parse_args()

# The caching allocator the tovra command runs with: an epoch's large activations reuse their
# memory instead of faulting in fresh pages (more than twice as fast on a whole scene).
tovra.use_caching_allocator()

cube = os.path.join(args.data_dir, "SalinasA_corrected.mat")
gt = os.path.join(args.data_dir, "SalinasA_gt.mat")

# 1. The scene: a normalised (bands, rows, columns) cube, the label map and a seeded split of
#    the labelled pixels (20 % training, 10 % validation, the rest test), as NumPy splits it.
scene = tp.load_scene(cube, gt)
print(scene)

# 2. A small class tree with the tovra command's CPU budget (budget="cpu": learning rate 1e-3,
#    validation every 10 epochs, one ensemble member per node, a router per inner node), the
#    epochs given here. Everything lands in out_dir, as `tovra train_spt` writes it; the
#    returned dict is metrics.json, with test-split scores of the root alone and of the tree.
metrics = tp.train_spt(cube, gt, args.out_dir, budget="cpu", epochs=args.epochs, ssm_epochs=args.ssm_epochs,
                       device="cpu")
for mode, scores in metrics["results"].items():
    print(f"{mode:>5}: OA {scores['OA']:.4f}  AA {scores['AA']:.4f}  kappa {scores['kappa']:.4f}")

# 3. The saved model predicts the whole scene: a class for every pixel, labelled or not.
model = tp.load_model(os.path.join(args.out_dir, "model.pt"))
prediction = model.predict(cube, mode="tree", device="cpu")

# 4. Scores on the test pixels, computed here from the map and the split.
test = tp.score(prediction, scene.labels, scene.test_coords)
print(f"test pixels: {test['pixels']}, OA {test['OA']:.4f}")

# 5. The map beside the ground truth, unlabelled pixels in black.
classes = scene.classes
colours = plt.get_cmap("tab10")(np.arange(len(classes)))
palette = np.vstack([[0, 0, 0, 1], colours])
def coloured(labels):  # noqa: E302
    index = np.zeros(labels.shape, dtype=int)
    for i, c in enumerate(classes):
        index[labels == c] = i + 1
    return palette[index]
figure, axes = plt.subplots(1, 2, figsize=(9, 4.5))  # noqa: E305
axes[0].imshow(coloured(scene.labels.numpy()))
axes[0].set_title("ground truth")
axes[1].imshow(coloured(prediction.numpy()))
axes[1].set_title(f"tovra tree prediction (test OA {test['OA']:.3f})")
for ax in axes:
    ax.axis("off")
handles = [plt.Rectangle((0, 0), 1, 1, color=palette[i + 1]) for i in range(len(classes))]
figure.legend(handles, [f"class {c}" for c in classes], loc="lower center", ncol=len(classes))
picture = os.path.join(args.out_dir, "prediction.png")
figure.savefig(picture, dpi=120, bbox_inches="tight")
print(f"map written to {picture}; tovra {tovra.__version__}")
