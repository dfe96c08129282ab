// The operators of include/tovra/models/ops.h: schemas, CPU kernels, autograd kernels, and
// the functions through which C++ calls them.
//
// Each autograd kernel is a torch::autograd::Function whose forward calls the operator's
// forward half below the autograd key and whose backward calls its backward half, both
// through the dispatcher: tracing (torch.compile's fake tensors) then sees two operators with
// fake kernels of their own, and the CPU runs tovra's kernels.
#include "tovra/models/ops.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>
#include <torch/torch.h>

#include "tovra/models/few_channel_conv3d.h"
#include "tovra/models/spectral_ssm.h"

#include "batch_norm_relu.h"
#include "band_conv_kernel.h"
#include "few_channel_conv3d_kernel.h"
#include "selective_scan_kernel.h"
#include "ssm_inference_kernel.h"

namespace tovra::models {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;
using Mask = std::array<bool, 3>;

// The operator tovra::<name> with the C++ signature Fn.
template <class Fn>
c10::TypedOperatorHandle<Fn> op(const char* name) {
  // Throws if no operator of that name is registered. Fn has to agree with the schema string given
  // to TORCH_LIBRARY below, so a change to one needs the same change to the other. Callers keep
  // the handle in a static, which limits the lookup to their first call.
  return c10::Dispatcher::singleton().findSchemaOrThrow(name, "").typed<Fn>();
}

// Half the kernel on each spatial axis, skipping the two channel axes of the weight. At stride 1
// an odd kernel keeps the size: 3 gives 1 and 5 gives 2. An even kernel gives one output more than
// the input, as 4 pads by 2 on both sides.
std::vector<int64_t> same_padding(const at::Tensor& weight) {
  std::vector<int64_t> padding;
  for (int64_t i = 2; i < weight.dim(); ++i) padding.push_back(weight.size(i) / 2);
  return padding;
}

// ---- few_channel_conv3d ---------------------------------------------------------------------

using ConvForwardFn = std::tuple<at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                         int64_t);
using ConvBackwardFn = std::tuple<at::Tensor, at::Tensor, at::Tensor>(const at::Tensor&, const at::Tensor&,
                                                                      const at::Tensor&, int64_t, Mask);

// The forward half's schema takes a plain Tensor for the bias, so a missing one becomes a zero per
// output channel. The zeros need no gradient, and the mask in the backward then has false for the
// bias.
at::Tensor bias_or_zeros(const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  if (bias.has_value() && bias->defined()) return *bias;
  return at::zeros({weight.size(0)}, weight.options().requires_grad(false));
}

// Runs at stride 1 with same_padding. When conv_autograd calls it, LibTorch's own autograd records
// the convolution, so no backward of ours is involved.
at::Tensor library_conv3d(const at::Tensor& x, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  return at::conv3d(x, weight, bias, {1, 1, 1}, same_padding(weight));
}

// Returns the padded input next to the output because the backward half takes that tensor in place
// of x.
std::tuple<at::Tensor, at::Tensor> conv_forward_cpu(const at::Tensor& x, const at::Tensor& weight,
                                                    const at::Tensor& bias, int64_t columns) {
  auto [y, padded] = detail::few_channel_conv3d_forward(x, weight, bias, columns);
  return {y, padded};
}

// The gradients come in the order input, weight, bias. The columns value has to be the one the
// forward ran with, which is why the autograd function saves it.
std::tuple<at::Tensor, at::Tensor, at::Tensor> conv_backward_cpu(const at::Tensor& grad, const at::Tensor& padded,
                                                                 const at::Tensor& weight, int64_t columns, Mask mask) {
  auto g = detail::few_channel_conv3d_backward(grad, padded, weight, columns, mask);
  return {g[0], g[1], g[2]};
}

// Reached when dispatch skips the autograd key, as for tensors made in inference mode. The padded
// input is dropped here, since no backward will ask for it.
at::Tensor conv_cpu(const at::Tensor& x, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  if (!few_channel_conv3d_applies(x, weight)) return library_conv3d(x, weight, bias);
  return detail::few_channel_conv3d_forward(x, weight, bias_or_zeros(weight, bias), detail::few_channel_conv3d_columns())
      .first;
}

struct FewChannelConv3dFunction : public torch::autograd::Function<FewChannelConv3dFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                            const at::Tensor& bias) {
    // Calls in this scope are not recorded by autograd; the graph gets this function as one node,
    // with the backward below as its gradient.
    at::AutoDispatchBelowADInplaceOrView below;
    // Read once here and stored with the node, so both halves work with the same number.
    const int64_t columns = detail::few_channel_conv3d_columns();
    static const auto forward_half = op<ConvForwardFn>("tovra::_few_channel_conv3d_forward");
    auto [y, padded] = forward_half.call(x, weight, bias, columns);
    // The backward reads these by position: 0 is the padded input, 1 the weight. The unpadded x is
    // not kept.
    ctx->save_for_backward({padded, weight});
    ctx->saved_data["columns"] = columns;
    return y;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // An undefined gradient stands for zero, so undefined gradients go back, one for each of the
    // three forward arguments.
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    const auto saved = ctx->get_saved_variables();
    // Tells the kernel which of the input, weight and bias gradients are wanted, in the same order
    // as the results.
    const Mask mask{ctx->needs_input_grad(0), ctx->needs_input_grad(1), ctx->needs_input_grad(2)};
    static const auto backward_half = op<ConvBackwardFn>("tovra::_few_channel_conv3d_backward");
    auto [gx, gw, gb] = backward_half.call(grads[0], saved[0], saved[1], ctx->saved_data["columns"].toInt(), mask);
    return {gx, gw, gb};
  }
};

// The test comes before apply, so an input the kernel does not take gets LibTorch's convolution
// with its own gradient instead of a node of ours.
at::Tensor conv_autograd(const at::Tensor& x, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  if (!few_channel_conv3d_applies(x, weight)) return library_conv3d(x, weight, bias);
  return FewChannelConv3dFunction::apply(x, weight, bias_or_zeros(weight, bias));
}

// ---- batch_norm_relu ------------------------------------------------------------------------

using Tensors3 = std::tuple<at::Tensor, at::Tensor, at::Tensor>;
using Tensors7 = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>;
using NormForwardFn = Tensors7(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);
using NormBackwardFn = Tensors3(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                const at::Tensor&, const at::Tensor&, Mask);

// Decides between the fused kernel and norm_with_library. The dimension tests stand before the
// size reads they protect: sym_size(1) needs two dimensions and weight.sym_size(0) needs one. An
// empty input is refused here and then raises in the library path, whose check wants more than one
// value per channel.
bool norm_fusable(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  // Read without sizes(), which symbolic sizes (tracing) refuse; contiguity comes later.
  return x.dim() >= 2 && x.device().is_cpu() && x.scalar_type() == at::kFloat && x.sym_numel() > 0 &&
         weight.defined() && weight.dim() == 1 && weight.sym_size(0) == x.sym_size(1) && bias.defined() &&
         bias.dim() == 1 && bias.sym_size(0) == weight.sym_size(0) && weight.scalar_type() == at::kFloat &&
         bias.scalar_type() == at::kFloat;
}

// The same with LibTorch's operators, for what the fused kernel does not take (other types
// and devices); autograd flows through them.
Tensors3 norm_with_library(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps) {
  // Repeats the shape tests because norm_fusable also returns false for wrong shapes, and those
  // arrive here as well as other types and devices.
  TORCH_CHECK(x.dim() >= 2 && weight.dim() == 1 && weight.sym_size(0) == x.sym_size(1) && bias.dim() == 1 &&
                  bias.sym_size(0) == weight.sym_size(0),
              "batch_norm_relu: expected (N, C, ...) input and C weights and biases, got ", x.dim(), "-D input, ",
              weight.dim(), "-D weight and ", bias.dim(), "-D bias");
  // The total exceeds C only when each channel has at least two values: (1, 8) has 8 and is
  // refused, (2, 8) has 16 and passes. With a single value the unbiased variance below would
  // divide by n − 1 = 0.
  TORCH_CHECK(x.sym_numel() > x.sym_size(1), "Expected more than 1 value per channel when training");
  // Every axis but the channels: {0, 2, 3} for a 4-D input. The matching view shape is {1, −1, 1,
  // 1}, which lets the C weights and biases broadcast over the rest.
  std::vector<int64_t> axes{0};
  for (int64_t i = 2; i < x.dim(); ++i) axes.push_back(i);
  std::vector<int64_t> shape(static_cast<std::size_t>(x.dim()), 1);
  shape[1] = -1;
  const at::Tensor mean = x.mean(axes, /*keepdim=*/true);
  // The normalisation divides by n, while the variance handed back below divides by n − 1. For a
  // channel holding 1 and 3, this one is 1 and the returned one is 2.
  const at::Tensor var = x.var(axes, /*unbiased=*/false, /*keepdim=*/true);
  const at::Tensor y = at::relu((x - mean) * at::rsqrt(var + eps) * weight.view(shape) + bias.view(shape));
  // The statistics are detached, so gradients flow through y alone, as in the fused path where
  // they are marked non-differentiable.
  const at::Tensor batch_mean = mean.detach().reshape({-1}).to(at::kDouble);
  const at::Tensor batch_var = x.detach().var(axes, /*unbiased=*/true).reshape({-1}).to(at::kDouble);
  return {y, batch_mean, batch_var};
}

// The first three results are those of the public operator; scale, shift, mean and invstd are
// there for the backward half. Their order is fixed by the schema and by the unpacking in
// BatchNormReluFunction.
Tensors7 norm_forward_cpu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps) {
  auto r = detail::batch_norm_relu_forward(x.contiguous(), weight, bias, eps);
  return {r.output, r.batch_mean, r.batch_var, r.scale, r.shift, r.mean, r.invstd};
}

Tensors3 norm_backward_cpu(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& scale,
                           const at::Tensor& shift, const at::Tensor& mean, const at::Tensor& invstd, Mask mask) {
  auto g = detail::batch_norm_relu_backward(grad, x, scale, shift, mean, invstd, mask);
  return {g[0], g[1], g[2]};
}

// The same kernel as the forward half, for calls that skip the autograd key. The four tensors
// meant for the backward are dropped.
Tensors3 norm_cpu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps) {
  if (!norm_fusable(x, weight, bias)) return norm_with_library(x, weight, bias, eps);
  auto r = detail::batch_norm_relu_forward(x.contiguous(), weight, bias, eps);
  return {r.output, r.batch_mean, r.batch_var};
}

struct BatchNormReluFunction : public torch::autograd::Function<BatchNormReluFunction> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                               const at::Tensor& bias, double eps) {
    at::AutoDispatchBelowADInplaceOrView below;
    // Made contiguous once, inside the guard, so the copy is not recorded and the tensor saved for
    // the backward is the very one the kernel read.
    const at::Tensor input = x.contiguous();
    static const auto forward_half = op<NormForwardFn>("tovra::_batch_norm_relu_forward");
    auto [y, batch_mean, batch_var, scale, shift, mean, invstd] =
        forward_half.call(input, weight, bias, eps);
    // The backward half receives these as s[0] to s[4], so this order must stay that of its schema
    // after grad_output.
    ctx->save_for_backward({input, scale, shift, mean, invstd});
    // The backward uses only the gradient of y; marking the other two outputs keeps autograd from
    // expecting one for the statistics.
    ctx->mark_non_differentiable({batch_mean, batch_var});
    return {y, batch_mean, batch_var};
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // Four entries for three tensors: eps is an argument of forward too, and each argument needs a
    // place in the returned list. The place of eps stays undefined here and at the end.
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    const auto s = ctx->get_saved_variables();
    const Mask mask{ctx->needs_input_grad(0), ctx->needs_input_grad(1), ctx->needs_input_grad(2)};
    static const auto backward_half = op<NormBackwardFn>("tovra::_batch_norm_relu_backward");
    auto [gx, gw, gb] =
        backward_half.call(grads[0], s[0], s[1], s[2], s[3], s[4], mask);
    return {gx, gw, gb, at::Tensor()};
  }
};

// The fallback is chosen outside apply, so that LibTorch's operators are recorded one by one and
// supply the gradient.
Tensors3 norm_autograd(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps) {
  if (!norm_fusable(x, weight, bias)) return norm_with_library(x, weight, bias, eps);
  const variable_list out = BatchNormReluFunction::apply(x, weight, bias, eps);
  return {out[0], out[1], out[2]};
}

// ---- selective_scan -------------------------------------------------------------------------

using ScanFn = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                          const at::Tensor&, const at::Tensor&);
using ScanBackwardFn = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>(
    const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
    const at::Tensor&, const at::Tensor&);

// Looks at u alone. If another input has a different type, the kernel's own input check raises;
// there is no fallback to the plain scan for that.
bool scan_fusable(const at::Tensor& u) {
  return u.device().is_cpu() && (u.scalar_type() == at::kFloat || u.scalar_type() == at::kDouble);
}

at::Tensor scan_cpu(const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A, const at::Tensor& B,
                    const at::Tensor& C, const at::Tensor& D) {
  if (!scan_fusable(u)) return selective_scan_plain(u, delta, A, B, C, D);
  return detail::selective_scan_forward(u, delta, A, B, C, D);
}

// Gradients come back in the order of the operator's arguments: u, delta, A, B, C, D.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> scan_backward_cpu(
    const at::Tensor& grad, const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A,
    const at::Tensor& B, const at::Tensor& C, const at::Tensor& D) {
  auto g = detail::selective_scan_backward(grad, u, delta, A, B, C, D);
  return {g[0], g[1], g[2], g[3], g[4], g[5]};
}

struct SelectiveScanFunction : public torch::autograd::Function<SelectiveScanFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A,
                            const at::Tensor& B, const at::Tensor& C, const at::Tensor& D) {
    // Needed for more than speed: the call below names the public operator itself, and without
    // this guard it would dispatch to scan_autograd again and recurse. Below autograd it lands in
    // scan_cpu. The scan needs no separate forward half, as it has nothing but its output to
    // return.
    at::AutoDispatchBelowADInplaceOrView below;
    // Only the inputs are kept: the backward recomputes the states.
    ctx->save_for_backward({u, delta, A, B, C, D});
    static const auto scan = op<ScanFn>("tovra::selective_scan");
    return scan.call(u, delta, A, B, C, D);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // Six undefined tensors, one for each input of forward.
    if (!grads[0].defined()) return variable_list(6);
    const auto s = ctx->get_saved_variables();
    static const auto backward_half = op<ScanBackwardFn>("tovra::_selective_scan_backward");
    // This operator takes no mask, so all six gradients are computed even if only some inputs need
    // one.
    auto [gu, gdelta, gA, gB, gC, gD] =
        backward_half.call(grads[0], s[0], s[1], s[2], s[3], s[4], s[5]);
    return {gu, gdelta, gA, gB, gC, gD};
  }
};

// Other devices and types go through selective_scan_plain, outside the custom function, so this
// node's backward is reached only for CPU float or double u.
at::Tensor scan_autograd(const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A, const at::Tensor& B,
                         const at::Tensor& C, const at::Tensor& D) {
  if (!scan_fusable(u)) return selective_scan_plain(u, delta, A, B, C, D);
  return SelectiveScanFunction::apply(u, delta, A, B, C, D);
}

// ---- band_conv ------------------------------------------------------------------------------

using BandConvFn = at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&);
using BandConvBackwardFn = Tensors3(const at::Tensor&, const at::Tensor&, const at::Tensor&, Mask);

// All three tensors must share one type, float or double, and the bias must be defined. Unlike
// scan_fusable, a type mismatch here leads to the library path instead of an error from the
// kernel.
bool band_conv_in_layout(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  return x.device().is_cpu() && bias.defined() && weight.scalar_type() == x.scalar_type() &&
         bias.scalar_type() == x.scalar_type() && (x.scalar_type() == at::kFloat || x.scalar_type() == at::kDouble);
}

// Elsewhere: conv1d over (N, E, L), padded on both sides and cut to the first L outputs,
// made contiguous so that what follows gets the (N, L, E) layout.
at::Tensor band_conv_with_library(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  // Padding by taps − 1 on both sides yields L + taps − 1 outputs, and the first L depend only on
  // the current and earlier positions. With L = 5 and 4 taps, padding 3 gives 8 outputs; the 5
  // kept ones see inputs l − 3 to l. The group count equals the channel count E, so each channel
  // is filtered on its own.
  const int64_t taps = weight.size(2);
  return at::conv1d(x.transpose(1, 2), weight, bias, {1}, {taps - 1}, {1}, x.size(2))
      .narrow(2, 0, x.size(1))
      .transpose(1, 2)
      .contiguous();
}

at::Tensor band_conv_cpu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (!band_conv_in_layout(x, weight, bias)) return band_conv_with_library(x, weight, bias);
  return detail::band_conv_forward(x, weight, bias);
}

Tensors3 band_conv_backward_cpu(const at::Tensor& grad, const at::Tensor& x, const at::Tensor& weight, Mask mask) {
  auto g = detail::band_conv_backward(grad, x, weight, mask);
  return {g[0], g[1], g[2]};
}

struct BandConvFunction : public torch::autograd::Function<BandConvFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                            const at::Tensor& bias) {
    at::AutoDispatchBelowADInplaceOrView below;
    // The bias is not saved, because the backward half has no use for it: its schema takes only
    // the gradient, x and the weight.
    ctx->save_for_backward({x, weight});
    // As in the scan, the public operator is called again below the autograd key, which brings it
    // to band_conv_cpu and not back to band_conv_autograd.
    static const auto conv = op<BandConvFn>("tovra::band_conv");
    return conv.call(x, weight, bias);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    if (!grads[0].defined()) return variable_list(3);
    const auto s = ctx->get_saved_variables();
    const Mask mask{ctx->needs_input_grad(0), ctx->needs_input_grad(1), ctx->needs_input_grad(2)};
    static const auto backward_half = op<BandConvBackwardFn>("tovra::_band_conv_backward");
    // Entries the mask turns off belong to inputs that need no gradient, so autograd does not use
    // what stands in their place.
    auto [gx, gw, gb] = backward_half.call(grads[0], s[0], s[1], mask);
    return {gx, gw, gb};
  }
};

// Both this and band_conv_cpu test the layout: this one to choose who supplies the gradient, the
// other for calls that arrive without passing here.
at::Tensor band_conv_autograd(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (!band_conv_in_layout(x, weight, bias)) return band_conv_with_library(x, weight, bias);
  return BandConvFunction::apply(x, weight, bias);
}

}  // namespace

// These strings define the operators for every caller, including Python. The C++ function types
// above must match them: int is int64_t, float is double, bool[3] is Mask, and Tensor? is an
// optional tensor. Names with a leading underscore are the halves that the autograd functions
// call.
TORCH_LIBRARY(tovra, m) {
  m.def("few_channel_conv3d(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor");
  m.def("_few_channel_conv3d_forward(Tensor input, Tensor weight, Tensor bias, int columns) -> (Tensor, Tensor)");
  m.def("_few_channel_conv3d_backward(Tensor grad_output, Tensor padded_input, Tensor weight, int columns, "
        "bool[3] output_mask) -> (Tensor, Tensor, Tensor)");
  m.def("batch_norm_relu(Tensor input, Tensor weight, Tensor bias, float eps=1e-05) -> (Tensor, Tensor, Tensor)");
  m.def("_batch_norm_relu_forward(Tensor input, Tensor weight, Tensor bias, float eps) "
        "-> (Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor)");
  m.def("_batch_norm_relu_backward(Tensor grad_output, Tensor input, Tensor scale, Tensor shift, Tensor mean, "
        "Tensor invstd, bool[3] output_mask) -> (Tensor, Tensor, Tensor)");
  m.def("selective_scan(Tensor u, Tensor delta, Tensor A, Tensor B, Tensor C, Tensor D) -> Tensor");
  m.def("_selective_scan_backward(Tensor grad_output, Tensor u, Tensor delta, Tensor A, Tensor B, Tensor C, "
        "Tensor D) -> (Tensor, Tensor, Tensor, Tensor, Tensor, Tensor)");
  m.def("band_conv(Tensor x, Tensor weight, Tensor bias) -> Tensor");
  m.def("_band_conv_backward(Tensor grad_output, Tensor x, Tensor weight, bool[3] output_mask) "
        "-> (Tensor, Tensor, Tensor)");
  m.def("frozen_encode(Tensor spectra, Tensor[] weights, float[] eps) -> Tensor");
}

// Kernels for CPU tensors, run once the autograd key has been handled or skipped. Registration
// checks each function's signature against its schema.
TORCH_LIBRARY_IMPL(tovra, CPU, m) {
  m.impl("few_channel_conv3d", TORCH_FN(conv_cpu));
  m.impl("_few_channel_conv3d_forward", TORCH_FN(conv_forward_cpu));
  m.impl("_few_channel_conv3d_backward", TORCH_FN(conv_backward_cpu));
  m.impl("batch_norm_relu", TORCH_FN(norm_cpu));
  m.impl("_batch_norm_relu_forward", TORCH_FN(norm_forward_cpu));
  m.impl("_batch_norm_relu_backward", TORCH_FN(norm_backward_cpu));
  m.impl("selective_scan", TORCH_FN(scan_cpu));
  m.impl("_selective_scan_backward", TORCH_FN(scan_backward_cpu));
  m.impl("band_conv", TORCH_FN(band_conv_cpu));
  m.impl("_band_conv_backward", TORCH_FN(band_conv_backward_cpu));
  m.impl("frozen_encode", TORCH_FN(detail::frozen_encode_weights));
}

// The public operators have gradients; the halves they call and the frozen encoder have none
// (their autograd key falls through to the kernel).
TORCH_LIBRARY_IMPL(tovra, Autograd, m) {
  m.impl("few_channel_conv3d", TORCH_FN(conv_autograd));
  m.impl("batch_norm_relu", TORCH_FN(norm_autograd));
  m.impl("selective_scan", TORCH_FN(scan_autograd));
  m.impl("band_conv", TORCH_FN(band_conv_autograd));
  // A new forward or backward half has to be added to this list as well as to the two blocks
  // above.
  for (const char* name : {"_few_channel_conv3d_forward", "_few_channel_conv3d_backward", "_batch_norm_relu_forward",
                           "_batch_norm_relu_backward", "_selective_scan_backward", "_band_conv_backward",
                           "frozen_encode"}) {
    m.impl(name, torch::CppFunction::makeFallthrough());
  }
}

// ---- the C++ face ---------------------------------------------------------------------------

namespace ops {

at::Tensor few_channel_conv3d(const at::Tensor& input, const at::Tensor& weight,
                              const c10::optional<at::Tensor>& bias) {
  // The static handle is initialised on the first call, after the registrations have run at load
  // time, and later calls go straight to the dispatcher. The call then picks the autograd or CPU
  // kernel from the tensors' keys. The functions below work the same way.
  static const auto handle =
      op<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>(
          "tovra::few_channel_conv3d");
  return handle.call(input, weight, bias);
}

// The eps default in the schema plays no part here, since this function passes its own value on
// each call.
std::tuple<at::Tensor, at::Tensor, at::Tensor> batch_norm_relu(const at::Tensor& input, const at::Tensor& weight,
                                                               const at::Tensor& bias, double eps) {
  static const auto handle =
      op<Tensors3(const at::Tensor&, const at::Tensor&, const at::Tensor&, double)>("tovra::batch_norm_relu");
  return handle.call(input, weight, bias, eps);
}

at::Tensor selective_scan(const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A, const at::Tensor& B,
                          const at::Tensor& C, const at::Tensor& D) {
  static const auto handle = op<ScanFn>("tovra::selective_scan");
  return handle.call(u, delta, A, B, C, D);
}

at::Tensor band_conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  static const auto handle = op<BandConvFn>("tovra::band_conv");
  return handle.call(x, weight, bias);
}

// Has no gradient: its autograd key falls through, so the result is not linked to the spectra or
// the weights in the graph.
at::Tensor frozen_encode(const at::Tensor& spectra, at::TensorList weights, at::ArrayRef<double> eps) {
  static const auto handle =
      op<at::Tensor(const at::Tensor&, at::TensorList, at::ArrayRef<double>)>("tovra::frozen_encode");
  return handle.call(spectra, weights, eps);
}

}  // namespace ops

// Stricter than the operator: a shape or type the few-channel kernel does not take raises here,
// where ops::few_channel_conv3d would turn to LibTorch's convolution. An undefined bias is passed
// on as an empty optional, which becomes zeros further down.
torch::Tensor few_channel_conv3d(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  TORCH_CHECK(few_channel_conv3d_applies(x, weight),
              "few_channel_conv3d: unsupported input ", x.sizes(), " or weight ", weight.sizes());
  return ops::few_channel_conv3d(x, weight, bias.defined() ? c10::optional<at::Tensor>(bias) : c10::optional<at::Tensor>());
}

}  // namespace tovra::models
