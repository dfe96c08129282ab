"""Interop check of tovra's weight files with Python PyTorch.

Usage: net_roundtrip.py DIR BANDS CLASSES FILTERS BLOCKS BASE

Loads DIR/cpp_state.pt (written by tovra) into the Python layers of the same network and
checks the output on DIR/cpp_io.pt's input; then writes DIR/py_state.pt with
torch.save(dict(model.state_dict())) and DIR/py_io.pt with an input and Python's output,
for tovra to check the other way, and the same weights as Python users save them:
DIR/py_state_module.pt with torch.save(model.state_dict()) (an OrderedDict with its
_metadata), DIR/py_checkpoint.pt a training checkpoint around it, and
DIR/py_state_cuda.pt the module's state dict as saved from a GPU (storage location cuda:0).
"""
import io as bytes_io
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peer"))
import torch  # noqa: E402
from tovra_peer import HyperspectralNet  # noqa: E402

folder = sys.argv[1]
bands, classes, filters, blocks, base = (int(v) for v in sys.argv[2:7])

state = torch.load(os.path.join(folder, "cpp_state.pt"))
assert isinstance(state, dict), type(state)
net = HyperspectralNet(bands, classes, filters, blocks, base)
net.load_state_dict(state, strict=True)
net.eval()
io = torch.load(os.path.join(folder, "cpp_io.pt"))
with torch.no_grad():
    y = net(io["x"])
error = (y - io["y"]).abs().max().item()
assert error < 1e-4, f"Python output differs from tovra's by {error}"

torch.manual_seed(11)
other = HyperspectralNet(bands, classes, filters, blocks, base)
other.train()
with torch.no_grad():
    other(torch.randn(2, bands, 18, 21))  # moves the batch-norm statistics
other.eval()
torch.save(dict(other.state_dict()), os.path.join(folder, "py_state.pt"))
x = torch.randn(1, bands, 18, 21)
with torch.no_grad():
    torch.save({"x": x, "y": other(x)}, os.path.join(folder, "py_io.pt"))
torch.save(other.state_dict(), os.path.join(folder, "py_state_module.pt"))
torch.save({"epoch": 7, "model": other.state_dict(), "step": 2**40, "offset": -2**33, "loss": -0.5,
            "names": ["only"], "flags": {"best": True}},
           os.path.join(folder, "py_checkpoint.pt"))

# A GPU's file differs only in its storages' location; written here without a GPU.
buffer = bytes_io.BytesIO()
torch.save(other.state_dict(), buffer)
with zipfile.ZipFile(bytes_io.BytesIO(buffer.getvalue())) as source, \
        zipfile.ZipFile(os.path.join(folder, "py_state_cuda.pt"), "w", zipfile.ZIP_STORED) as target:
    for item in source.infolist():
        data = source.read(item.filename)
        if item.filename.endswith("/data.pkl"):
            cpu, cuda = b"X\x03\x00\x00\x00cpu", b"X\x06\x00\x00\x00cuda:0"
            assert cpu in data
            data = data.replace(cpu, cuda)
        target.writestr(item.filename, data)
print("ok")
