"""Where scenes live, and tovra's own sample scene."""

from tovra import _check, _core


def indian_pines_path():
    """(cube file, ground-truth file) of the Indian Pines scene in the data folder
    (TOVRA_DATA_DIR, else the installed share folder)."""
    return _core.data.indian_pines_path()


def write_sample_scene(folder, height=64, width=64, bands=48, classes=8, seed=7, noise=0.01):
    """Writes tovra's synthetic sample scene into `folder` as sample_scene.mat (cube, H × W ×
    bands) and sample_scene_gt.mat (labels); returns the two paths."""
    return _core.data.write_sample_scene(
        _check.path("folder", folder), _check.integer("height", height), _check.integer("width", width),
        _check.integer("bands", bands), _check.integer("classes", classes), _check.integer("seed", seed),
        _check.real("noise", noise))
