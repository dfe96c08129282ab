/*
 * Encodes a spectrum as one vector: each band's value and relative position become a token,
 * residual blocks scan the tokens in band order, and the normalised tokens are averaged. Training
 * goes through encode, built from modules that autograd can follow. encode_frozen instead lists
 * the weights in a fixed order for a fused float32 CPU kernel, and falls back to encode for other
 * inputs. frozen_encode_weights reads such a list by index and folds the embedding with the first
 * block's norm and projection. A change to the block's arithmetic or parameter names must
 * therefore be made in both paths.
 */
#include "tovra/models/spectral_ssm.h"

#include <torch/torch.h>

#include <cmath>

#include "tovra/models/ops.h"

#include "band_conv_kernel.h"
#include "selective_scan_kernel.h"
#include "ssm_inference_kernel.h"

namespace tovra::models {
namespace {

// Sets embed_position's input width (2K = 16), so a change also changes the shape of that weight.
constexpr int64_t kPositionFrequencies = 8;

// φ(t_l) for l = 0 … L − 1: (L, 2K) sines and cosines of the relative band position.
torch::Tensor position_features(int64_t length, const torch::TensorOptions& options) {
  // t_l = l / (L − 1): five bands give 0, 0.25, 0.5, 0.75, 1. A single band has no spacing and
  // sits at 0.
  const torch::Tensor t = length > 1 ? torch::linspace(0.0, 1.0, length, options)
                                     : torch::zeros({length}, options);
  const torch::Tensor k = torch::arange(1, kPositionFrequencies + 1, options) * M_PI;
  const torch::Tensor angle = t.unsqueeze(1) * k.unsqueeze(0);
  return torch::cat({torch::sin(angle), torch::cos(angle)}, 1);
}

}  // namespace

// The recurrence written in LibTorch operations, one band after another, so autograd
// differentiates it without a backward of its own. It needs at least one band, as stack rejects an
// empty list.
torch::Tensor selective_scan_plain(const torch::Tensor& u, const torch::Tensor& delta,
                                   const torch::Tensor& A, const torch::Tensor& B,
                                   const torch::Tensor& C, const torch::Tensor& D) {
  TORCH_CHECK(u.dim() == 3 && delta.sizes() == u.sizes(),
              "selective_scan: u and delta must both be (N, L, E), got ", u.sizes(), " and ",
              delta.sizes());
  const int64_t n = u.size(0), length = u.size(1), e = u.size(2);
  TORCH_CHECK(A.dim() == 2 && A.size(0) == e, "selective_scan: A must be (E, S), got ", A.sizes());
  const int64_t s = A.size(1);
  TORCH_CHECK(B.sizes() == torch::IntArrayRef({n, length, s}) && C.sizes() == B.sizes(),
              "selective_scan: B and C must be (N, L, S), got ", B.sizes(), " and ", C.sizes());
  TORCH_CHECK(D.dim() == 1 && D.size(0) == e, "selective_scan: D must be (E), got ", D.sizes());
  torch::Tensor h = torch::zeros({n, e, s}, u.options());
  std::vector<torch::Tensor> ys;
  ys.reserve(static_cast<std::size_t>(length));
  for (int64_t l = 0; l < length; ++l) {
    const torch::Tensor d_l = delta.select(1, l);  // (N, E)
    const torch::Tensor u_l = u.select(1, l);
    // The block passes A < 0 and Δ > 0, so the decay lies below 1 and old states fade: Δ = 0.1
    // with A = −2 keeps e^−0.2 ≈ 0.82 of the state.
    const torch::Tensor decay = torch::exp(d_l.unsqueeze(2) * A.unsqueeze(0));  // (N, E, S)
    // h is rebound to a new tensor, not updated in place, because the backward pass still needs
    // the earlier states. B has no channel axis: the E channels share it, each scaled by its own
    // Δu.
    h = decay * h + (d_l * u_l).unsqueeze(2) * B.select(1, l).unsqueeze(1);
    ys.push_back((h * C.select(1, l).unsqueeze(1)).sum(2) + D * u_l);
  }
  return torch::stack(ys, 1);
}

torch::Tensor selective_scan(const torch::Tensor& u, const torch::Tensor& delta,
                             const torch::Tensor& A, const torch::Tensor& B,
                             const torch::Tensor& C, const torch::Tensor& D) {
  return ops::selective_scan(u, delta, A, B, C, D);
}

torch::Tensor band_conv(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return ops::band_conv(x, weight, bias);
}

MambaBlockImpl::MambaBlockImpl(const SpectralSSMEncoderOptions& o) : options_(o) {
  namespace nn = torch::nn;
  const int64_t d = o.d_model();
  const int64_t inner = o.expand() * d;
  const int64_t states = o.d_state();
  // d / 16 rounded up, so it is at least 1: d = 64 gives 4, d = 65 gives 5.
  dt_rank_ = (d + 15) / 16;
  norm = register_module("norm", nn::LayerNorm(nn::LayerNormOptions({d})));
  in_proj = register_module("in_proj", nn::Linear(nn::LinearOptions(d, 2 * inner).bias(false)));
  // This module holds the parameters; forward hands its weight and bias to band_conv and does not
  // call it. One group per channel makes the weight (E, 1, K), the shape frozen_encode_weights
  // reshapes to (E, K).
  conv = register_module("conv", nn::Conv1d(nn::Conv1dOptions(inner, inner, o.d_conv())
                                                .groups(inner)
                                                .padding(o.d_conv() - 1)));
  x_proj = register_module("x_proj",
                           nn::Linear(nn::LinearOptions(inner, dt_rank_ + 2 * states).bias(false)));
  dt_proj = register_module("dt_proj", nn::Linear(dt_rank_, inner));
  out_proj = register_module("out_proj", nn::Linear(nn::LinearOptions(inner, d).bias(false)));

  // The in-place copy_ and uniform_ below would throw on leaf parameters that require gradients.
  // register_parameter turns gradients on itself, so A_log and D still train.
  torch::NoGradGuard no_grad;
  // S4D-real: A = −(1, 2, …, S) for every channel.
  A_log = register_parameter(
      "A_log", torch::log(torch::arange(1, states + 1, torch::kFloat)).repeat({inner, 1}));
  D = register_parameter("D", torch::ones({inner}));
  // Steps Δ start log-uniform in [0.001, 0.1]: the bias is softplus⁻¹(Δ).
  const torch::Tensor dt =
      torch::exp(torch::rand({inner}) * (std::log(0.1) - std::log(0.001)) + std::log(0.001));
  // softplus⁻¹(Δ) = Δ + ln(1 − e^−Δ), with expm1 keeping the digits of a small Δ. For Δ = 0.1 the
  // bias is 0.1 + ln 0.0952 ≈ −2.252, and softplus of that is 0.1 again.
  dt_proj->bias.copy_(dt + torch::log(-torch::expm1(-dt)));
  const double dt_std = 1.0 / std::sqrt(static_cast<double>(dt_rank_));
  dt_proj->weight.uniform_(-dt_std, dt_std);
}

// Keeps the shape (N, L, d): the block's output is added to the h it was given, before
// normalisation.
torch::Tensor MambaBlockImpl::forward(const torch::Tensor& h) {
  TORCH_CHECK(h.dim() == 3 && h.size(2) == options_.d_model(), "MambaBlock: expected (N, L, ",
              options_.d_model(), "), got ", h.sizes());
  const int64_t states = options_.d_state();
  const auto xz = in_proj->forward(norm->forward(h)).chunk(2, 2);
  torch::Tensor x = band_conv(xz[0], conv->weight, conv->bias);
  x = torch::silu(x);
  // The order r, B, C is shared with the inference kernel, which finds B at offset R of each row
  // and C at R + S.
  const auto dt_b_c = x_proj->forward(x).split({dt_rank_, states, states}, 2);
  const torch::Tensor delta = torch::softplus(dt_proj->forward(dt_b_c[0]));
  // Training moves A_log freely, yet A stays negative, which together with softplus's positive Δ
  // keeps the states from growing by themselves.
  const torch::Tensor A = -torch::exp(A_log);
  const torch::Tensor u = x.contiguous();
  // B and C are strided views into x_proj's output; contiguous() gives each its own dense memory.
  const torch::Tensor B = dt_b_c[1].contiguous();
  const torch::Tensor C = dt_b_c[2].contiguous();
  const torch::Tensor y = options_.fused_scan()
                              ? selective_scan(u, delta.contiguous(), A, B, C, D)
                              : selective_scan_plain(u, delta, A, B, C, D);
  return h + out_proj->forward(y * torch::silu(xz[1]));
}

SpectralSSMEncoderImpl::SpectralSSMEncoderImpl(const SpectralSSMEncoderOptions& o) : options_(o) {
  // Checked before a layer is built, so a bad option is reported with all five values and not as
  // some layer's shape error.
  TORCH_CHECK_VALUE(o.d_model() > 0 && o.d_state() > 0 && o.expand() > 0 && o.d_conv() > 0 &&
                        o.num_layers() > 0,
                    "SpectralSSMEncoder: d_model, d_state, expand, d_conv and num_layers must be "
                    "positive, got ",
                    o.d_model(), ", ", o.d_state(), ", ", o.expand(), ", ", o.d_conv(), ", ",
                    o.num_layers());
  namespace nn = torch::nn;
  embed_value = register_module("embed_value", nn::Linear(1, o.d_model()));
  embed_position = register_module(
      "embed_position",
      nn::Linear(nn::LinearOptions(2 * kPositionFrequencies, o.d_model()).bias(false)));
  // The names registered here and in the block form the keys, such as "layers.0.A_log", by which
  // encode_frozen looks parameters up.
  layers = register_module("layers", nn::ModuleList());
  for (int64_t i = 0; i < o.num_layers(); ++i) layers->push_back(MambaBlock(o));
  norm_f = register_module("norm_f", nn::LayerNorm(nn::LayerNormOptions({o.d_model()})));
}

torch::Tensor SpectralSSMEncoderImpl::encode(const torch::Tensor& spectra) {
  TORCH_CHECK(spectra.dim() == 2 && spectra.size(1) >= 1,
              "SpectralSSMEncoder: expected (N, L) spectra, got ", spectra.sizes());
  const int64_t length = spectra.size(1);
  // Each band is a token with one feature, (N, L, 1). The position term is (L, d) and broadcasts
  // over the pixels; it takes the spectra's dtype and device, which must match the weights'.
  torch::Tensor h = embed_value->forward(spectra.unsqueeze(2)) +
                    embed_position->forward(position_features(length, spectra.options()));
  for (const auto& layer : *layers) h = layer->as<MambaBlock>()->forward(h);
  return norm_f->forward(h).mean(1);
}

namespace {

// A tensor that is already float32 and contiguous is not copied: the result shares the parameter's
// storage. The kernel reads it through a raw pointer as dense rows, hence contiguous().
torch::Tensor as_float(const torch::Tensor& t) { return t.detach().to(torch::kFloat).contiguous(); }
torch::Tensor as_double(const torch::Tensor& t) { return t.detach().to(torch::kDouble); }

}  // namespace

// Gives the same encoding as encode up to rounding, without gradients on either route.
torch::Tensor SpectralSSMEncoderImpl::encode_frozen(const torch::Tensor& spectra) {
  TORCH_CHECK(spectra.dim() == 2 && spectra.size(1) >= 1,
              "SpectralSSMEncoder: expected (N, L) spectra, got ", spectra.sizes());
  torch::NoGradGuard no_grad;
  // embed_value's weight represents the module's device and dtype here.
  const bool fused = spectra.device().is_cpu() && spectra.scalar_type() == torch::kFloat &&
                     embed_value->weight.device().is_cpu() && embed_value->weight.scalar_type() == torch::kFloat;
  if (!fused) return encode(spectra);
  const auto named = named_parameters();
  std::vector<torch::Tensor> weights;
  std::vector<double> eps;
  // The list has no names, so its order is the contract: embedding, then block after block, then
  // the final norm. eps follows the same order, one per block and the final norm's last.
  for (const char* name : ops::kFrozenEmbeddingWeights) weights.push_back(named[name]);
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const std::string prefix = "layers." + std::to_string(i) + ".";
    for (const char* name : ops::kFrozenBlockWeights) weights.push_back(named[prefix + name]);
    eps.push_back(layers[i]->as<MambaBlock>()->norm->options.eps());
  }
  for (const char* name : ops::kFrozenFinalWeights) weights.push_back(named[name]);
  eps.push_back(norm_f->options.eps());
  return ops::frozen_encode(spectra, weights, eps);
}

namespace detail {

torch::Tensor frozen_encode_weights(const torch::Tensor& spectra, at::TensorList weights, at::ArrayRef<double> eps) {
  constexpr auto kEmbedding = static_cast<int64_t>(ops::kFrozenEmbeddingWeights.size());
  constexpr auto kBlock = static_cast<int64_t>(ops::kFrozenBlockWeights.size());
  constexpr auto kFinal = static_cast<int64_t>(ops::kFrozenFinalWeights.size());
  const auto count = static_cast<int64_t>(weights.size());
  // The division drops a remainder, which the check below finds by multiplying back. With 3
  // embedding, 11 block and 2 final weights, 27 gives 2 layers; 28 also gives 2, but 3 + 22 + 2 ≠
  // 28 and it is rejected.
  const int64_t num_layers = (count - kEmbedding - kFinal) / kBlock;
  TORCH_CHECK(num_layers >= 1 && kEmbedding + num_layers * kBlock + kFinal == count,
              "frozen_encode: expected ", kEmbedding, " + ", kBlock, " per block + ", kFinal,
              " weights, got ", count);
  TORCH_CHECK(static_cast<int64_t>(eps.size()) == num_layers + 1, "frozen_encode: expected ", num_layers + 1,
              " eps values (one per block and the final norm's), got ", eps.size());
  TORCH_CHECK(spectra.dim() == 2 && spectra.size(1) >= 1 && spectra.scalar_type() == torch::kFloat &&
                  spectra.device().is_cpu(),
              "frozen_encode: expected float32 CPU spectra (N, L), got ", spectra.scalar_type(), " ",
              spectra.sizes());
  for (const torch::Tensor& w : weights) {
    TORCH_CHECK(w.defined() && w.device().is_cpu(), "frozen_encode: every weight must be a CPU tensor");
  }
  // The block's weights by their names in kFrozenBlockWeights.
  const auto block = [&](int64_t layer, int64_t k) -> const torch::Tensor& {
    return weights[static_cast<std::size_t>(kEmbedding + layer * kBlock + k)];
  };
  // Must follow the order of kFrozenBlockWeights, since block() turns these values straight into
  // list positions.
  enum { kNormWeight, kNormBias, kInProj, kConvWeight, kConvBias, kXProj, kDtWeight, kDtBias, kALog, kD, kOutProj };
  const torch::Tensor& value_weight = weights[0];
  const torch::Tensor& value_bias = weights[1];
  const torch::Tensor& position_weight = weights[2];

  const int64_t d = value_weight.size(0), length = spectra.size(1);
  detail::FrozenEncoder f;
  f.d_model = d;
  // Sizes come from the first block's weight shapes. A Linear stores (out, in), so in_proj has 2E
  // rows and x_proj R + 2S: 36 rows with S = 16 mean R = 4.
  f.inner = block(0, kInProj).size(0) / 2;
  f.states = block(0, kALog).size(1);
  f.taps = block(0, kConvWeight).size(2);
  f.dt_rank = block(0, kXProj).size(0) - 2 * f.states;
  f.length = length;

  // h_l = x_l w + c_l; the first block's LayerNorm of it, centred: x_l ŵ + ĉ_l, with
  // σ_l² = x_l² ⟨ŵ, ŵ⟩/d + 2 x_l ⟨ŵ, ĉ_l⟩/d + ⟨ĉ_l, ĉ_l⟩/d + eps. Worked in float64.
  const auto dopts = torch::TensorOptions().dtype(torch::kDouble);
  const torch::Tensor w = as_double(value_weight).reshape({d});
  const torch::Tensor c = as_double(value_bias).unsqueeze(0) +
                          position_features(length, dopts).matmul(as_double(position_weight).t());
  const torch::Tensor w_hat = w - w.mean();
  const torch::Tensor c_hat = c - c.mean(1, true);
  const torch::Tensor gamma = as_double(block(0, kNormWeight)), beta = as_double(block(0, kNormBias));
  const torch::Tensor in_proj = as_double(block(0, kInProj));  // (2E, d)
  const double dd = static_cast<double>(d);
  f.embedding.value = as_float(w);
  f.embedding.position = as_float(c);
  // in_proj(γ(x ŵ + ĉ_l)/σ + β) splits into (x · direction + band_l)/σ + shift. The first block's
  // matrix product per band thus becomes a few vector operations; β is not divided by σ, so it
  // needs its own term.
  f.embedding.direction = as_float(in_proj.matmul(gamma * w_hat));
  f.embedding.band = as_float((c_hat * gamma).matmul(in_proj.t()));
  f.embedding.shift = as_float(in_proj.matmul(beta));
  // Example with d = 2, w = (1, 3), c_l = (0, 4): ŵ = (−1, 1) and ĉ_l = (−2, 2) give var_xx = 1,
  // var_x = 4, var_1 = 4 + eps. At x = 1 the sum is 9 + eps, as the variance of h = (1, 7) is 9.
  f.embedding.var_xx = (w_hat * w_hat).sum().item<double>() / dd;
  f.embedding.var_x = (2.0 / dd * c_hat.matmul(w_hat)).contiguous();
  f.embedding.var_1 = ((c_hat * c_hat).sum(1) / dd + eps[0]).contiguous();

  for (int64_t i = 0; i < num_layers; ++i) {
    detail::FrozenLayer l;
    // For the first layer the kernel does not read the norm or in_proj set here; the embedding
    // terms already contain them.
    l.norm_weight = as_float(block(i, kNormWeight));
    l.norm_bias = as_float(block(i, kNormBias));
    l.norm_eps = eps[static_cast<std::size_t>(i)];
    l.in_proj = as_float(block(i, kInProj));
    // Stored as (taps, channels), so that one vector load takes neighbouring channels of the same
    // tap. dt_weight_t and A_t are transposed for the same reason.
    l.conv_taps = as_float(block(i, kConvWeight).reshape({f.inner, f.taps}).t());
    l.conv_bias = as_float(block(i, kConvBias));
    l.x_proj = as_float(block(i, kXProj));
    l.dt_weight_t = as_float(block(i, kDtWeight).t());
    l.dt_bias = as_float(block(i, kDtBias));
    l.A_t = as_float(-torch::exp(block(i, kALog).detach()).t());
    // The sixteen-lane kernel computes e^(ΔA) as 2^(Δ · A log₂e), so A is divided by ln 2
    // beforehand: A = −1 becomes about −1.4427. Float64 leaves one rounding, at the end.
    l.A_t_log2e = as_float(-torch::exp(as_double(block(i, kALog))).t() / std::log(2.0));
    l.D = as_float(block(i, kD));
    l.out_proj = as_float(block(i, kOutProj));
    f.layers.push_back(std::move(l));
  }
  f.norm_weight = as_float(weights[static_cast<std::size_t>(count - 2)]);
  f.norm_bias = as_float(weights[static_cast<std::size_t>(count - 1)]);
  f.norm_eps = eps.back();
  // f must outlive this call, as the kernel works on raw pointers into its tensors.
  return detail::frozen_encode(f, spectra.contiguous());
}

}  // namespace detail

// Accepts spectra as 1 × 1 images with bands as channels and returns (N, d, 1, 1), using the
// differentiable encode.
torch::Tensor SpectralSSMEncoderImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4 && x.size(2) == 1 && x.size(3) == 1,
              "SpectralSSMEncoder: expected (N, L, 1, 1) spectra, got ", x.sizes());
  return encode(x.flatten(1)).unsqueeze(2).unsqueeze(3);
}

}  // namespace tovra::models
