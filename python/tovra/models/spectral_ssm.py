"""SpectralSSMEncoder: a selective state-space model over the bands of each pixel.

Spectra (N, L, 1, 1) of any band count L → fingerprints (N, d_model, 1, 1).
"""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.MambaBlock)
class MambaBlock(CppModule):
    """One pre-norm residual Mamba block of the encoder."""

    def forward(self, h):
        return self._cpp.forward(h)


@python_class(_core.models.SpectralSSMEncoder)
class SpectralSSMEncoder(CppModule):
    """The spectral encoder whose frozen fingerprints feed the routers."""

    def __init__(self, d_model=64, d_state=16):
        super().__init__(_core.models.SpectralSSMEncoder(_check.integer("d_model", d_model),
                                                         _check.integer("d_state", d_state)))

    @property
    def d_model(self):
        return self._cpp.d_model

    @property
    def d_state(self):
        return self._cpp.d_state

    def forward(self, x):
        """(N, L, 1, 1) float32 spectra → (N, d_model, 1, 1)."""
        return self._cpp.forward(x)

    def encode(self, spectra):
        """(N, L) spectra → (N, d_model) fingerprints."""
        return self._cpp.encode(spectra)
