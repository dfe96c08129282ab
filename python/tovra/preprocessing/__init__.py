"""Spectral preprocessing: tovra.preprocessing.continuum_removal."""
