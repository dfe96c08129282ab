// The heavy LibTorch headers, precompiled once and reused by every LibTorch target.
#pragma once
#include <torch/torch.h>
