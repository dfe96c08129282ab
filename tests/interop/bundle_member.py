"""Opens a tovra model bundle in Python and rebuilds one ensemble member from it.

Usage: bundle_member.py MODEL IO

MODEL is model.pt; IO holds {"x": a cube (1, B, H, W), "y": tovra's output of the root's
first member on it}. The member's network is built from the record's five numbers with
Python's layers and must give the same output.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peer"))
import torch  # noqa: E402
from tovra_peer import HyperspectralNet  # noqa: E402

bundle = torch.load(sys.argv[1])
assert bundle["format"] == "tovra-model", bundle.get("format")
assert bundle["order"][0] == "root", bundle["order"]
root = bundle["nodes"]["root"]
assert list(root.keys()) == ["forests", "router_state", "node_classes", "num_classes", "num_bands",
                             "num_filters", "num_blocks", "base_filters", "d_model"], list(root.keys())
member = root["forests"][0]
assert list(member.keys()) == ["state_dict", "global_to_local", "local_to_global", "num_classes", "num_bands",
                               "num_filters", "num_blocks", "base_filters"], list(member.keys())
assert all(isinstance(k, int) for k in member["local_to_global"]), member["local_to_global"]
net = HyperspectralNet(member["num_bands"], member["num_classes"], member["num_filters"], member["num_blocks"],
                       member["base_filters"])
net.load_state_dict(member["state_dict"], strict=True)
net.eval()
io = torch.load(sys.argv[2])
with torch.no_grad():
    y = net(io["x"])
error = (y - io["y"]).abs().max().item()
assert error < 1e-4, f"the rebuilt member differs from tovra's by {error}"
tree = bundle["tree"]
assert set(tree.keys()) == {"classes", "left", "right"}, tree.keys()
print("ok")
