"""scikit-learn on the features and split tovra's classical models were given.

Usage: classical_sklearn.py DIR

DIR/features.pt holds {"x_train", "y_train", "x_val", "y_val", "x_test", "y_test" (features and
classes of the split's pixels, standardised as tovra standardises them), "c", "gamma"}.
Writes DIR/sklearn.pt: the decisions of SVC(C=c, gamma=gamma) on x_test with its dual
coefficients, intercepts and support counts, and the test accuracy of the issue's references:
SVC(gamma="scale") with C from {10, 100, 1000} by validation accuracy, and
RandomForestClassifier(300).
"""
import sys

import numpy as np
import torch
from sklearn.ensemble import RandomForestClassifier
from sklearn.svm import SVC

folder = sys.argv[1]
d = torch.load(f"{folder}/features.pt")
x_train, y_train = d["x_train"].double().numpy(), d["y_train"].numpy()
x_val, y_val = d["x_val"].double().numpy(), d["y_val"].numpy()
x_test, y_test = d["x_test"].double().numpy(), d["y_test"].numpy()

fixed = SVC(C=d["c"], gamma=d["gamma"], tol=1e-3).fit(x_train, y_train)
best = None
for c in (10, 100, 1000):
    m = SVC(C=c, gamma="scale").fit(x_train, y_train)
    a = (m.predict(x_val) == y_val).mean()
    if best is None or a > best[0]:
        best = (a, m)
forest = RandomForestClassifier(300, random_state=0).fit(x_train, y_train)
torch.save({
    "svm_decisions": torch.from_numpy(fixed.predict(x_test).astype(np.int64)),
    "dual_coef": torch.from_numpy(fixed.dual_coef_),
    "intercept": torch.from_numpy(fixed.intercept_),
    "n_support": torch.from_numpy(fixed.n_support_.astype(np.int64)),
    "svm_accuracy": float((best[1].predict(x_test) == y_test).mean()),
    "rf_accuracy": float((forest.predict(x_test) == y_test).mean()),
}, f"{folder}/sklearn.pt")
