"""The RSSP tree trainer: tovra.rssp.ssmwarm, routehead and treefit."""
