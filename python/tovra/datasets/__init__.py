"""Scene loading: tovra.datasets.cubeset."""
