// Comparing trained models in tests (header only: the tests that use it link the trainer).
#pragma once

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/rssp/bundle.h"

namespace tovra::testing {

/// Every node, member and router of `a` and `b` holds the same weights, bit for bit.
inline void expect_same_weights(const rssp::ModelBundle& a, const rssp::ModelBundle& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t n = 0; n < a.nodes.size(); ++n) {
    EXPECT_EQ(a.nodes[n].first, b.nodes[n].first);
    const auto& fa = a.nodes[n].second.forests;
    const auto& fb = b.nodes[n].second.forests;
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t f = 0; f < fa.size(); ++f) {
      for (const auto& item : fa[f].state_dict) {
        EXPECT_TRUE(torch::equal(item.value(), fb[f].state_dict[item.key()])) << a.nodes[n].first << " " << item.key();
      }
    }
    ASSERT_EQ(a.nodes[n].second.router_state.has_value(), b.nodes[n].second.router_state.has_value());
    if (a.nodes[n].second.router_state) {
      for (const auto& item : *a.nodes[n].second.router_state) {
        EXPECT_TRUE(torch::equal(item.value(), (*b.nodes[n].second.router_state)[item.key()]))
            << a.nodes[n].first << " router " << item.key();
      }
    }
  }
}

}  // namespace tovra::testing
