"""Every shell and Python block of README.md and docs/ runs, so that none goes stale: in a
folder of its own per file, in the file's order, on tovra's sample scene under the names the
blocks use (SalinasA_corrected.mat, CUBE.mat, …) and at a tiny budget (docs_support/ puts it
in front of the command and of Python's runs). A block that cannot run here says why in a
`<!-- not run: … -->` line right above it; bare ``` blocks are displays, not commands."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = pathlib.Path(__file__).resolve().parent / "docs_support"
BLOCK = re.compile(r"(?:<!-- not run: (?P<reason>[^\n]*?) -->\n)?```(?P<language>sh|python)\n(?P<body>.*?)\n```", re.S)
FILES = ["README.md"] + sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))
SCENE_NAMES = [("SalinasA_corrected.mat", "SalinasA_gt.mat"), ("CUBE.mat", "GT.mat")]


def blocks(name):
    return [m.groupdict() for m in BLOCK.finditer((ROOT / name).read_text())]


def test_every_block_runs_or_says_why_not():
    for name in FILES:
        for block in blocks(name):
            assert block["reason"] is None or block["reason"].strip(), (name, block["body"][:60])


@pytest.mark.parametrize("name", [n for n in FILES if any(b["reason"] is None for b in blocks(n))])
def test_the_blocks_run(name, tmp_path):
    tovra_bin = os.environ.get("TOVRA_BIN")
    if not tovra_bin or not os.path.exists(tovra_bin):
        pytest.skip("TOVRA_BIN does not name the tovra command (CTest sets it)")
    from tovra.data import write_sample_scene
    cube, gt = write_sample_scene(tmp_path / "scene", height=32, width=32, bands=12, classes=4)
    for cube_name, gt_name in SCENE_NAMES:
        shutil.copy(cube, tmp_path / cube_name)
        shutil.copy(gt, tmp_path / gt_name)
    env = dict(os.environ, TOVRA_REAL_BIN=tovra_bin, PATH=f"{SUPPORT}{os.pathsep}{os.environ['PATH']}",
               PYTHONPATH=os.pathsep.join([str(SUPPORT), os.environ.get("PYTHONPATH", "")]), MPLBACKEND="Agg")
    for block in blocks(name):
        if block["reason"] is not None:
            continue
        if block["language"] == "sh":
            command = ["bash", "-euo", "pipefail", "-c", block["body"]]
        else:
            command = [sys.executable, "-c", block["body"]]
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{name}: the block\n{block['body']}\nfailed:\n{done.stdout[-2000:]}\n{done.stderr[-3000:]}"
