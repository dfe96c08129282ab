"""The network: tovra.models.voxstack, planenc, cubenet and their outside components."""
