#include <gtest/gtest.h>
#include <torch/torch.h>

#include <limits>

#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/models/spectral_ssm.h"

namespace {

using namespace tovra::models;

// The recurrence written element by element, in double precision, with autograd.
torch::Tensor reference_scan(const torch::Tensor& u, const torch::Tensor& delta, const torch::Tensor& A,
                             const torch::Tensor& B, const torch::Tensor& C, const torch::Tensor& D) {
  const int64_t n = u.size(0), length = u.size(1), e_count = u.size(2), s_count = A.size(1);
  std::vector<torch::Tensor> ys;
  for (int64_t p = 0; p < n; ++p) {
    for (int64_t e = 0; e < e_count; ++e) {
      std::vector<torch::Tensor> h(static_cast<std::size_t>(s_count), torch::zeros({}, u.options()));
      for (int64_t l = 0; l < length; ++l) {
        torch::Tensor y = D[e] * u[p][l][e];
        for (int64_t s = 0; s < s_count; ++s) {
          h[s] = torch::exp(delta[p][l][e] * A[e][s]) * h[s] + delta[p][l][e] * B[p][l][s] * u[p][l][e];
          y = y + C[p][l][s] * h[s];
        }
        ys.push_back(y);
      }
    }
  }
  // ys is ordered (p, e, l); return (N, L, E).
  return torch::stack(ys).view({n, e_count, length}).transpose(1, 2);
}

struct ScanInputs {
  std::vector<torch::Tensor> tensors;  // u, delta, A, B, C, D
};

ScanInputs random_inputs(int64_t n, int64_t length, int64_t e, int64_t s, torch::Dtype dtype) {
  const auto opts = torch::dtype(dtype);
  return {{torch::randn({n, length, e}, opts), torch::rand({n, length, e}, opts) * 0.5 + 0.01,
           -torch::rand({e, s}, opts) * 2 - 0.1, torch::randn({n, length, s}, opts),
           torch::randn({n, length, s}, opts), torch::randn({e}, opts)}};
}

using ScanFn = torch::Tensor (*)(const torch::Tensor&, const torch::Tensor&, const torch::Tensor&,
                                 const torch::Tensor&, const torch::Tensor&, const torch::Tensor&);

// Values of the scan and the gradients of a random projection of it, for every input.
std::vector<torch::Tensor> value_and_grads(ScanFn fn, const ScanInputs& in, const torch::Tensor& weights) {
  std::vector<torch::Tensor> leaves;
  for (const auto& t : in.tensors) leaves.push_back(t.detach().clone().requires_grad_(true));
  const torch::Tensor y = fn(leaves[0], leaves[1], leaves[2], leaves[3], leaves[4], leaves[5]);
  (y * weights).sum().backward();
  std::vector<torch::Tensor> out{y.detach()};
  for (const auto& leaf : leaves) out.push_back(leaf.grad());
  return out;
}

TEST(SelectiveScan, PlainScanMatchesTheStepByStepReference) {
  torch::manual_seed(0);
  const ScanInputs in = random_inputs(2, 5, 3, 4, torch::kDouble);
  const torch::Tensor weights = torch::randn({2, 5, 3}, torch::kDouble);
  const auto expected = value_and_grads(reference_scan, in, weights);
  const auto plain = value_and_grads(selective_scan_plain, in, weights);
  const char* names[] = {"y", "u", "delta", "A", "B", "C", "D"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(torch::allclose(plain[i], expected[i], 1e-10, 1e-12)) << names[i];
  }
}

TEST(SelectiveScan, FusedScanMatchesThePlainScan) {
  torch::manual_seed(1);
  for (const auto dtype : {torch::kDouble, torch::kFloat}) {
    const double tol = dtype == torch::kDouble ? 1e-10 : 2e-4;
    const ScanInputs in = random_inputs(3, 17, 5, 6, dtype);
    const torch::Tensor weights = torch::randn({3, 17, 5}, torch::dtype(dtype));
    const auto plain = value_and_grads(selective_scan_plain, in, weights);
    const auto fused = value_and_grads(selective_scan, in, weights);
    const char* names[] = {"y", "u", "delta", "A", "B", "C", "D"};
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_TRUE(torch::allclose(fused[i], plain[i], tol, tol))
          << names[i] << " " << dtype << " max diff " << (fused[i] - plain[i]).abs().max().item<double>();
    }
  }
}

TEST(SelectiveScan, FusedScanHandlesLongSpectraAndManyPixels) {
  torch::manual_seed(2);
  const ScanInputs in = random_inputs(64, 204, 8, 16, torch::kFloat);
  const torch::Tensor a = selective_scan_plain(in.tensors[0], in.tensors[1], in.tensors[2], in.tensors[3],
                                               in.tensors[4], in.tensors[5]);
  const torch::Tensor b = selective_scan(in.tensors[0], in.tensors[1], in.tensors[2], in.tensors[3],
                                         in.tensors[4], in.tensors[5]);
  EXPECT_TRUE(torch::allclose(a, b, 1e-4, 1e-4)) << (a - b).abs().max().item<float>();
}

// The gradients of A and D sum over pixels; they must not depend on how threads share the
// pixels or in which order they finish.
TEST(SelectiveScan, FusedGradientsAreTheSameBitForBitWithAnyThreads) {
  torch::manual_seed(3);
  const ScanInputs in = random_inputs(333, 40, 8, 16, torch::kFloat);
  const torch::Tensor weights = torch::randn({333, 40, 8});
  const int before = at::get_num_threads();
  at::set_num_threads(2);
  const auto first = value_and_grads(selective_scan, in, weights);
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto again = value_and_grads(selective_scan, in, weights);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(torch::equal(first[i], again[i])) << i << " " << repeat;
  }
  at::set_num_threads(1);
  const auto one = value_and_grads(selective_scan, in, weights);
  at::set_num_threads(before);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(torch::equal(first[i], one[i])) << i;
}

// A damaged weight (NaN) must come out as NaN, from the training scan and the frozen
// encoder alike: neither its exp may turn it into a finite number nor convert it to an integer
// (undefined behaviour, caught by the sanitizer build).
TEST(SelectiveScan, NotANumberStaysNotANumber) {
  torch::manual_seed(4);
  ScanInputs in = random_inputs(2, 6, 8, 16, torch::kFloat);
  in.tensors[2][3][5] = std::numeric_limits<float>::quiet_NaN();  // A of channel 3
  const torch::Tensor y = selective_scan(in.tensors[0], in.tensors[1], in.tensors[2], in.tensors[3],
                                         in.tensors[4], in.tensors[5]);
  EXPECT_TRUE(torch::isnan(y.select(2, 3)).all().item<bool>());
  EXPECT_FALSE(torch::isnan(y.select(2, 2)).any().item<bool>());

  SpectralSSMEncoder encoder(16, 4);
  {
    torch::NoGradGuard no_grad;
    encoder->layers[0]->as<MambaBlock>()->A_log.fill_(std::numeric_limits<float>::quiet_NaN());
  }
  const torch::Tensor frozen = encoder->encode_frozen(torch::randn({3, 12}));
  EXPECT_TRUE(torch::isnan(frozen).all().item<bool>());
}

// The band convolution in the block's layout against LibTorch's conv1d over (N, E, L):
// values and every gradient, in both precisions, for an input that is a chunk of a wider
// tensor (as in the block), spectra shorter than the kernel and a pixel count past one chunk
// of the weights' gradient; the same bits with one thread and with three.
TEST(BandConv, MatchesConv1dInValuesAndGradients) {
  struct Case {
    const char* name;
    int64_t n, length, inner, taps;
    torch::Dtype dtype;
    double tolerance;
  };
  const Case cases[] = {
      {"block shape", 70, 23, 16, 4, torch::kFloat, 1e-4},  // sums of 1,610 float products
      {"shorter than the kernel", 3, 2, 8, 4, torch::kDouble, 1e-12},
      {"one band", 5, 1, 4, 3, torch::kFloat, 1e-4},
      {"double, kernel 1", 4, 9, 6, 1, torch::kDouble, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(4);
    const auto opts = torch::dtype(c.dtype);
    const torch::Tensor wide = torch::randn({c.n, c.length, 2 * c.inner}, opts);
    const torch::Tensor weight = torch::randn({c.inner, 1, c.taps}, opts);
    const torch::Tensor bias = torch::randn({c.inner}, opts);
    const torch::Tensor upstream = torch::randn({c.n, c.length, c.inner}, opts);
    auto run = [&](bool reference) {
      const torch::Tensor w = wide.clone().requires_grad_(true);
      const torch::Tensor k = weight.clone().requires_grad_(true);
      const torch::Tensor b = bias.clone().requires_grad_(true);
      const torch::Tensor x = w.chunk(2, 2)[0];
      const torch::Tensor y =
          reference ? torch::conv1d(x.transpose(1, 2), k, b, 1, c.taps - 1, 1, c.inner)
                          .narrow(2, 0, c.length)
                          .transpose(1, 2)
                    : band_conv(x, k, b);
      (y * upstream).sum().backward();
      return std::vector<torch::Tensor>{y.detach().contiguous(), w.grad(), k.grad(), b.grad()};
    };
    const auto expected = run(true);
    const auto actual = run(false);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(torch::allclose(actual[i], expected[i], c.tolerance, c.tolerance))
          << "output " << i << ": " << (actual[i] - expected[i]).abs().max();
    }
    at::set_num_threads(3);
    const auto threaded = run(false);
    at::set_num_threads(1);
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_TRUE(torch::equal(actual[i], threaded[i])) << i;
  }
}

TEST(SpectralSSMEncoder, AnyBandCountGivesOneFingerprintPerPixel) {
  torch::manual_seed(3);
  SpectralSSMEncoder encoder(16, 4);
  for (int64_t bands : {1, 2, 7, 48, 204}) {
    EXPECT_EQ(encoder->forward(torch::randn({5, bands, 1, 1})).sizes().vec(), (std::vector<int64_t>{5, 16, 1, 1}))
        << bands;
  }
  EXPECT_THROW(encoder->forward(torch::randn({5, 7, 2, 1})), c10::Error);
  EXPECT_THROW(encoder->forward(torch::randn({5, 7})), c10::Error);
}

TEST(SpectralSSMEncoder, FusedAndPlainScansGiveTheSameEncoder) {
  torch::manual_seed(4);
  SpectralSSMEncoder fused(SpectralSSMEncoderOptions(16, 4));
  SpectralSSMEncoder plain(SpectralSSMEncoderOptions(16, 4).fused_scan(false));
  tovra::io::load_state_dict(*plain, tovra::io::cpu_state_dict(*fused));
  const torch::Tensor x = torch::randn({6, 30, 1, 1});
  const torch::Tensor a = fused->forward(x);
  const torch::Tensor b = plain->forward(x);
  EXPECT_TRUE(torch::allclose(a, b, 1e-5, 1e-5));
  a.sum().backward();
  b.sum().backward();
  EXPECT_TRUE(torch::allclose(fused->layers[0]->as<MambaBlock>()->A_log.grad(),
                              plain->layers[0]->as<MambaBlock>()->A_log.grad(), 1e-4, 1e-5));
}

// Every weight moved off its initial value, so that a LayerNorm's scale and shift, D and A
// all count; `steps` adds to dt_proj's bias (softplus beyond its threshold of 20, and deep in
// its exponential tail).
void perturb(SpectralSSMEncoder& encoder, double steps) {
  torch::NoGradGuard no_grad;
  for (auto& p : encoder->parameters()) p.add_(torch::randn_like(p) * 0.2);
  for (const auto& layer : *encoder->layers) {
    auto& bias = layer->as<MambaBlock>()->dt_proj->bias;
    bias.add_(torch::linspace(-steps, steps, bias.size(0)));
  }
}

TEST(SpectralSSMEncoder, FrozenFingerprintsAreEncodesInAnyShape) {
  struct Case {
    SpectralSSMEncoderOptions options;
    int64_t pixels, bands;
    double steps;
  };
  const std::vector<Case> cases = {
      {SpectralSSMEncoderOptions(64, 16), 9, 200, 0.0},  // the default: 16 states kept in registers
      {SpectralSSMEncoderOptions(16, 4), 7, 33, 30.0},   // other state counts; both softplus branches
      {SpectralSSMEncoderOptions(12, 5).expand(3), 5, 17, 3.0},  // 36 channels: one lane
      {SpectralSSMEncoderOptions(8, 16).expand(1), 4, 9, 0.0},   // 8 channels: eight lanes
      {SpectralSSMEncoderOptions(16, 16).num_layers(3).d_conv(2), 6, 41, 1.0},
      {SpectralSSMEncoderOptions(16, 4).d_conv(6), 3, 2, 0.0},  // fewer bands than taps
      {SpectralSSMEncoderOptions(16, 4), 4, 1, 0.0},            // one band
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    torch::manual_seed(static_cast<uint64_t>(40 + i));
    SpectralSSMEncoder encoder(cases[i].options);
    perturb(encoder, cases[i].steps);
    const torch::Tensor spectra = torch::randn({cases[i].pixels, cases[i].bands}).cumsum(1) * 0.3;
    const torch::Tensor frozen = encoder->encode_frozen(spectra);
    // The reference: encode() in double precision.
    SpectralSSMEncoder reference(cases[i].options);
    tovra::io::load_state_dict(*reference, tovra::io::cpu_state_dict(*encoder));
    reference->to(torch::kDouble);
    torch::Tensor expected;
    {
      torch::NoGradGuard no_grad;
      expected = reference->encode(spectra.to(torch::kDouble)).to(torch::kFloat);
    }
    ASSERT_EQ(frozen.sizes(), expected.sizes()) << i;
    EXPECT_FALSE(frozen.requires_grad()) << i;
    const double error = (frozen - expected).abs().max().item<double>();
    EXPECT_LT(error, 2e-4) << "case " << i << ": " << error;
    // Every pixel's fingerprint is its own: none depends on the threads or the others. A
    // pixel alone on three threads is one group, computed outside any parallel region.
    at::set_num_threads(3);
    const torch::Tensor threaded = encoder->encode_frozen(spectra);
    const torch::Tensor alone = encoder->encode_frozen(spectra.slice(0, 1, 2));
    at::set_num_threads(1);
    EXPECT_TRUE(torch::equal(frozen, threaded)) << i;
    EXPECT_TRUE(torch::equal(frozen.slice(0, 1, 2), alone)) << i;
    EXPECT_TRUE(torch::equal(frozen.slice(0, 1, 2), encoder->encode_frozen(spectra.slice(0, 1, 2)))) << i;
  }
}

TEST(SpectralSSMEncoder, FrozenFingerprintsOfOtherTypesAreEncodes) {
  torch::manual_seed(6);
  SpectralSSMEncoder encoder(16, 4);
  encoder->to(torch::kDouble);
  const torch::Tensor spectra = torch::randn({3, 12}, torch::kDouble);
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::equal(encoder->encode_frozen(spectra), encoder->encode(spectra)));
  EXPECT_THROW(encoder->encode_frozen(torch::randn({3}, torch::kDouble)), c10::Error);
}

TEST(SpectralSSMEncoder, InitialisationFollowsMamba) {
  SpectralSSMEncoder encoder(32, 8);
  auto block = encoder->layers[0]->as<MambaBlock>();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->A_log.sizes().vec(), (std::vector<int64_t>{64, 8}));
  EXPECT_TRUE(torch::allclose(-torch::exp(block->A_log[5]), -torch::arange(1, 9, torch::kFloat)));
  EXPECT_TRUE(torch::equal(block->D, torch::ones({64})));
  const torch::Tensor dt = torch::softplus(block->dt_proj->bias);
  EXPECT_GE(dt.min().item<float>(), 0.001f * 0.999f);
  EXPECT_LE(dt.max().item<float>(), 0.1f * 1.001f);
}

TEST(SpectralSSMEncoder, WeightsSurviveAFileAndARebuild) {
  torch::manual_seed(5);
  tovra::testing::TempDir dir;
  SpectralSSMEncoder a(16, 4);
  tovra::io::save_state_dict(tovra::io::state_dict(*a), dir / "enc.pt");
  SpectralSSMEncoder b(16, 4);
  tovra::io::load_state_dict(*b, tovra::io::load_state_dict_file(dir / "enc.pt"));
  a->eval();
  b->eval();
  const torch::Tensor x = torch::randn({3, 11, 1, 1});
  EXPECT_TRUE(torch::equal(a->forward(x), b->forward(x)));
  std::vector<std::string> names;
  for (const auto& item : tovra::io::state_dict(*a)) names.push_back(item.key());
  const std::vector<std::string> expected = {
      "embed_value.weight", "embed_value.bias", "embed_position.weight", "layers.0.A_log", "layers.0.D",
      "layers.0.norm.weight", "layers.0.norm.bias", "layers.0.in_proj.weight", "layers.0.conv.weight",
      "layers.0.conv.bias", "layers.0.x_proj.weight", "layers.0.dt_proj.weight", "layers.0.dt_proj.bias",
      "layers.0.out_proj.weight", "norm_f.weight", "norm_f.bias"};
  EXPECT_EQ(names, expected);
}

}  // namespace
