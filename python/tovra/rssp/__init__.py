"""The RSSP tree trainer: tovra.rssp.ssmwarm, routehead, treefit and treebuild.

build_tree (tovra.rssp.treebuild) arranges a scene's classes in the tree that train_tree
trains; tovra.pipeline.model_from_records turns what train_tree returns into a model that
predicts and scores maps.
"""

from tovra.rssp.treebuild import build_tree, check_tree  # noqa: F401
