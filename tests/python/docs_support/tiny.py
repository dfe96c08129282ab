"""The docs' tiny budget, for the command (docs_support/tovra) and Python (sitecustomize)."""

TINY = dict(epochs=2, val_interval=1, ensembles=1, base_filters=4, num_filters=2, num_blocks=1, threads=1,
            leaf_ensembles=1, ssm_epochs=1, ssm_d_model=8, ssm_d_state=4)
TREE_ONLY = {"leaf_ensembles", "ssm_epochs", "ssm_d_model", "ssm_d_state"}
