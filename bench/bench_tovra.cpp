// tovra's benchmarks. Each figure is one Google Benchmark, timed per repetition (one
// iteration each, real time), with the process's peak resident memory as a counter;
// bench/run starts one process per figure so that the peak belongs to that figure alone.
//
//   bench_tovra --threads 1 --benchmark_filter='^epoch/salinas_a$' --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <ATen/Context.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>
#include <string>

#include "tovra/models/cubenet.h"
#include "tovra/models/few_channel_conv3d.h"
#include "tovra/models/losses.h"
#include "tovra/preprocessing/continuum_removal.h"
#include "tovra/rssp/routehead.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/runtime/cpu_allocator.h"

namespace {

struct SceneSize {
  const char* name;
  int64_t bands, height, width, classes;
};

const SceneSize kSalinasA{"salinas_a", 204, 83, 86, 15};
const SceneSize kIndianPines{"indian_pines", 200, 145, 145, 17};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Peak resident memory, and what the caching allocator held for large blocks at most (live
// and cached) and how much of that was live.
void memory_counters(benchmark::State& state) {
  state.counters["peak_rss_mb"] = peak_rss_mb();
  const auto stats = tovra::runtime::cpu_allocator_stats();
  state.counters["large_peak_mb"] = static_cast<double>(stats.peak_bytes) / 1048576.0;
  state.counters["large_live_peak_mb"] = static_cast<double>(stats.peak_live_bytes) / 1048576.0;
  state.counters["large_misses"] = static_cast<double>(stats.misses);  // since the process began
}

// A standardised cube of smooth random spectra and a label map with about a fifth of the
// pixels labelled, the same in the Python peer (same generator, same seed).
std::pair<torch::Tensor, torch::Tensor> scene(const SceneSize& s) {
  torch::manual_seed(0);
  torch::Tensor cube = torch::randn({1, s.bands, s.height, s.width}).cumsum(1);
  cube = (cube - cube.mean()) / cube.std();
  torch::Tensor labels = torch::randint(1, s.classes, {1, s.height, s.width}, torch::kLong);
  labels.masked_fill_(torch::rand({1, s.height, s.width}).gt(0.2), 0);
  return {cube, labels};
}

// One network, its optimiser and its scene, kept across the benchmark's repetitions as node
// training keeps them across epochs (and as the Python peer keeps its network across its
// repetitions): what a network keeps from one epoch to the next (the scene's continuum
// removal, see continuum_removal.h) is kept here too, and the first repetition pays for it.
struct Training {
  torch::Tensor cube, labels;
  tovra::models::HyperspectralNet net{nullptr};
  std::unique_ptr<torch::optim::AdamW> optimiser;

  static Training& of(const SceneSize& size) {
    // Never destroyed: its tensors would otherwise outlive LibTorch's allocators at exit.
    static auto* const kept = new std::map<std::string, std::unique_ptr<Training>>();
    auto& t = (*kept)[size.name];
    if (!t) {
      t = std::make_unique<Training>();
      std::tie(t->cube, t->labels) = scene(size);
      t->net = tovra::models::HyperspectralNet(size.bands, size.classes);
      t->optimiser = std::make_unique<torch::optim::AdamW>(
          t->net->parameters(), torch::optim::AdamWOptions(1e-4).weight_decay(1e-4));
    }
    return *t;
  }
};

// One training epoch as node training runs it: forward of the whole scene, masked
// cross-entropy, backward, AdamW step.
void epoch(benchmark::State& state, const SceneSize& size) {
  Training& t = Training::of(size);
  t.net->train();
  const auto criterion = tovra::models::build_criterion("ce");
  for (auto _ : state) {
    t.optimiser->zero_grad();
    torch::Tensor loss = criterion(t.net->forward(t.cube), t.labels);
    loss.backward();
    t.optimiser->step();
    benchmark::DoNotOptimize(loss.item<float>());
  }
  memory_counters(state);
}

// One training epoch cut at the network's parts, to see where its time goes: continuum
// removal, the spectral 3D stack (forward; backward), the squeeze-and-excitation block with
// the 2D encoder–decoder and the loss (forward; backward), the optimiser's step. The stack's
// output is detached for the 2D part, and its backward runs from that output's gradient, so
// the step is the epoch's own. Counters: each part's milliseconds, averaged over iterations.
void parts(benchmark::State& state, const SceneSize& size) {
  Training& t = Training::of(size);
  const torch::Tensor& cube = t.cube;
  const torch::Tensor& labels = t.labels;
  tovra::models::HyperspectralNet& net = t.net;
  torch::optim::AdamW& optimiser = *t.optimiser;
  net->train();
  const auto criterion = tovra::models::build_criterion("ce");
  using Clock = std::chrono::steady_clock;
  std::map<std::string, double> ms;
  auto lap = [](Clock::time_point& since) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double, std::milli>(now - since).count();
    since = now;
    return elapsed;
  };
  for (auto _ : state) {
    optimiser.zero_grad();
    auto t = Clock::now();
    const torch::Tensor removed = net->continuum_removal->forward(cube);
    ms["continuum_removal"] += lap(t);
    const torch::Tensor features = net->spectral_3d->forward(removed);
    ms["spectral_forward"] += lap(t);
    const torch::Tensor leaf = features.detach().requires_grad_(true);
    auto [bottleneck, skips] = net->encoder->forward(net->se_block->forward(leaf));
    const torch::Tensor loss = criterion(net->decoder->forward(bottleneck, skips), labels);
    ms["planar_forward"] += lap(t);
    loss.backward();
    ms["planar_backward"] += lap(t);
    features.backward(leaf.grad());
    ms["spectral_backward"] += lap(t);
    optimiser.step();
    ms["optimiser"] += lap(t);
    benchmark::DoNotOptimize(loss.item<float>());
  }
  for (const auto& [name, total] : ms) {
    state.counters[name + "_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  }
  memory_counters(state);
}

// One validation forward of the whole scene, by the network an epoch trains.
void validation(benchmark::State& state, const SceneSize& size) {
  Training& t = Training::of(size);
  t.net->eval();
  for (auto _ : state) {
    torch::NoGradGuard no_grad;
    torch::Tensor scores = t.net->forward(t.cube);
    benchmark::DoNotOptimize(scores.data_ptr());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void continuum_removal(benchmark::State& state) {
  auto [cube, labels] = scene(kIndianPines);
  tovra::preprocessing::ContinuumRemoval cr;
  for (auto _ : state) {
    torch::NoGradGuard no_grad;
    torch::Tensor out = cr->forward(cube);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// Spectra of pixels, as the pre-training sees them (the same in the Python peer).
std::pair<torch::Tensor, torch::Tensor> pixels(int64_t n = 2043, int64_t bands = 200, int64_t classes = 16) {
  torch::manual_seed(0);
  torch::Tensor spectra = torch::randn({n, bands}).cumsum(1);
  spectra = (spectra - spectra.mean()) / spectra.std();
  return {spectra, torch::randint(0, classes, {n}, torch::kLong)};
}

// One SSM pre-training epoch: mini-batches of 512 spectra through encoder and head.
void ssm_epoch(benchmark::State& state) {
  auto [spectra, targets] = pixels();
  tovra::models::SpectralSSMEncoder encoder(64, 16);
  torch::nn::Linear head(64, 16);
  std::vector<torch::Tensor> params = encoder->parameters();
  for (const auto& p : head->parameters()) params.push_back(p);
  torch::optim::AdamW optimiser(params, torch::optim::AdamWOptions(1e-3).weight_decay(1e-4));
  for (auto _ : state) {
    encoder->train();
    const torch::Tensor order = torch::randperm(spectra.size(0), torch::kLong);
    for (int64_t start = 0; start < spectra.size(0); start += 512) {
      const torch::Tensor idx = order.slice(0, start, std::min<int64_t>(start + 512, spectra.size(0)));
      const torch::Tensor features = encoder->forward(spectra.index_select(0, idx).unsqueeze(2).unsqueeze(3));
      const torch::Tensor loss = torch::nn::functional::cross_entropy(head->forward(features.flatten(1)),
                                                                      targets.index_select(0, idx));
      optimiser.zero_grad();
      loss.backward();
      optimiser.step();
    }
  }
  memory_counters(state);
}

// 200 full-batch router epochs on 2,000 fingerprints.
void router(benchmark::State& state) {
  torch::manual_seed(0);
  const torch::Tensor fingerprints = torch::randn({2000, 64});
  const torch::Tensor targets = fingerprints.select(1, 0).gt(0).to(torch::kFloat);
  const torch::Tensor weights = torch::ones({2000});
  for (auto _ : state) {
    tovra::rssp::SSSRRouter model(64);
    torch::optim::AdamW optimiser(model->parameters(), torch::optim::AdamWOptions(1e-3).weight_decay(1e-4));
    for (int epoch = 0; epoch < 200; ++epoch) {
      model->train();
      const torch::Tensor loss =
          (torch::nn::functional::binary_cross_entropy(
               model->forward(fingerprints), targets,
               torch::nn::functional::BinaryCrossEntropyFuncOptions().reduction(torch::kNone)) *
           weights)
              .mean();
      optimiser.zero_grad();
      loss.backward();
      optimiser.step();
    }
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The fingerprint map of an Indian Pines-sized scene with the frozen encoder.
void fingerprints(benchmark::State& state) {
  torch::manual_seed(0);
  const torch::Tensor cube = torch::randn({200, 145 * 145}).cumsum(0).reshape({200, 145, 145}).contiguous();
  tovra::models::SpectralSSMEncoder encoder(64, 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovra::rssp::fingerprint_map(encoder, cube, torch::kCPU).data_ptr());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The machine's ceilings: a large GEMM, and one large few-channel 3D convolution.
void gemm(benchmark::State& state) {
  // The ceiling uses every thread asked for, BLAS's own included.
  tovra::runtime::set_blas_threads(at::get_num_threads());
  const int64_t n = 4096;
  torch::manual_seed(0);
  const torch::Tensor a = torch::randn({n, n});
  const torch::Tensor b = torch::randn({n, n});
  for (auto _ : state) {
    torch::Tensor c = torch::mm(a, b);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  state.counters["gflop"] = 2.0 * n * n * n / 1e9;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void conv3d(benchmark::State& state) {
  torch::manual_seed(0);
  torch::nn::Conv3d conv(torch::nn::Conv3dOptions(8, 8, {7, 3, 3}).padding({3, 1, 1}));
  const torch::Tensor x = torch::randn({1, 8, 200, 145, 145});
  for (auto _ : state) {
    torch::NoGradGuard no_grad;
    torch::Tensor y = conv->forward(x);
    benchmark::DoNotOptimize(y.data_ptr());
  }
  state.counters["gflop"] = 2.0 * 8 * 8 * 7 * 3 * 3 * 200.0 * 145 * 145 / 1e9;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// One layer of the spectral stack or of the 2D encoder's entry, forward and backward, on a
// chosen convolution path: oneDNN, or LibTorch's own (im2col + BLAS) when oneDNN is off;
// in contiguous or channels-last memory. The evidence behind the network's defaults.
struct LayerCase {
  const char* name;
  int64_t in_channels, out_channels;
  std::vector<int64_t> kernel, input;  // input without the batch axis
};

// kDirect8: the direct convolution held to 8-float vectors where the CPU has 16.
enum class ConvPath { kOneDnn, kNative, kDirect, kDirect8 };

void layer(benchmark::State& state, const LayerCase& c, ConvPath path, bool channels_last) {
  const bool onednn = path != ConvPath::kNative;
  torch::manual_seed(0);
  const bool three_d = c.kernel.size() == 3;
  std::vector<int64_t> padding;
  for (int64_t k : c.kernel) padding.push_back(k / 2);
  std::vector<int64_t> shape{1};
  shape.insert(shape.end(), c.input.begin(), c.input.end());
  torch::Tensor weight = torch::randn([&] {
    std::vector<int64_t> w{c.out_channels, c.in_channels};
    w.insert(w.end(), c.kernel.begin(), c.kernel.end());
    return w;
  }()) * 0.05;
  torch::Tensor x = torch::randn(shape);
  if (channels_last) {
    const auto format = three_d ? torch::MemoryFormat::ChannelsLast3d : torch::MemoryFormat::ChannelsLast;
    weight = weight.contiguous(format);
    x = x.contiguous(format);
  }
  weight.requires_grad_(true);
  x.requires_grad_(c.in_channels > 1);  // the first layer's input is data
  const torch::Tensor bias = torch::zeros({c.out_channels}, torch::requires_grad());
  const bool before = at::globalContext().userEnabledMkldnn();
  at::globalContext().setUserEnabledMkldnn(onednn);
  const bool direct = path == ConvPath::kDirect || path == ConvPath::kDirect8;
  if (path == ConvPath::kDirect8) tovra::models::few_channel_conv3d_set_lanes(8);
  using Clock = std::chrono::steady_clock;
  double forward_ms = 0.0, backward_ms = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    torch::Tensor y = direct ? tovra::models::few_channel_conv3d(x, weight, bias)
                      : three_d                 ? torch::conv3d(x, weight, bias, 1, padding)
                                                : torch::conv2d(x, weight, bias, 1, padding);
    const auto forwarded = Clock::now();
    y.sum().backward();
    benchmark::DoNotOptimize(weight.grad().data_ptr());
    forward_ms += std::chrono::duration<double, std::milli>(forwarded - start).count();
    backward_ms += std::chrono::duration<double, std::milli>(Clock::now() - forwarded).count();
    weight.mutable_grad().reset();
    if (x.requires_grad()) x.mutable_grad().reset();
  }
  state.counters["forward_ms"] = benchmark::Counter(forward_ms, benchmark::Counter::kAvgIterations);
  state.counters["backward_ms"] = benchmark::Counter(backward_ms, benchmark::Counter::kAvgIterations);
  at::globalContext().setUserEnabledMkldnn(before);
  tovra::models::few_channel_conv3d_set_lanes(0);
  int64_t positions = 1;
  for (std::size_t i = 1; i < c.input.size(); ++i) positions *= c.input[i];
  int64_t taps = 1;
  for (int64_t k : c.kernel) taps *= k;
  // forward, weight gradient, and input gradient when the input needs one
  const double passes = c.in_channels > 1 ? 3.0 : 2.0;
  state.counters["gflop"] = passes * 2.0 * c.in_channels * c.out_channels * taps * positions / 1e9;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void register_all() {
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (const SceneSize* size : {&kSalinasA, &kIndianPines}) {
    add(std::string("epoch/") + size->name, [size](benchmark::State& s) { epoch(s, *size); });
    add(std::string("val/") + size->name, [size](benchmark::State& s) { validation(s, *size); });
    add(std::string("parts/") + size->name, [size](benchmark::State& s) { parts(s, *size); });
  }
  add("continuum_removal", continuum_removal);
  add("ssm_epoch", ssm_epoch);
  add("router", router);
  add("fingerprints", fingerprints);
  add("ceiling/gemm", gemm);
  add("ceiling/conv3d", conv3d);
  static const LayerCase kLayers[] = {
      {"conv3d_1to8_indian_pines", 1, 8, {7, 3, 3}, {1, 200, 145, 145}},
      {"conv3d_8to8_indian_pines", 8, 8, {7, 3, 3}, {8, 200, 145, 145}},
      {"conv3d_8to8_salinas_a", 8, 8, {7, 3, 3}, {8, 204, 83, 86}},
      {"conv2d_1600to32_indian_pines", 1600, 32, {3, 3}, {1600, 145, 145}},
  };
  for (const LayerCase& c : kLayers) {
    for (const ConvPath path : {ConvPath::kOneDnn, ConvPath::kNative, ConvPath::kDirect, ConvPath::kDirect8}) {
      const bool direct = path == ConvPath::kDirect || path == ConvPath::kDirect8;
      if (direct && c.kernel.size() != 3) continue;
      if (path == ConvPath::kDirect8 && tovra::models::few_channel_conv3d_lanes() == 8) continue;
      for (const bool channels_last : {false, true}) {
        if (direct && channels_last) continue;  // it reads contiguous memory
        const char* path_name = path == ConvPath::kOneDnn   ? "/onednn"
                                : path == ConvPath::kNative ? "/native"
                                : path == ConvPath::kDirect ? "/direct"
                                                            : "/direct_8_lanes";
        add(std::string("layer/") + c.name + path_name + (channels_last ? "/channels_last" : "/contiguous"),
            [&c, path, channels_last](benchmark::State& s) { layer(s, c, path, channels_last); });
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  bool caching = true;
  for (int i = 1; i < argc;) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::stoi(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
    } else if (std::strcmp(argv[i], "--no-caching-allocator") == 0) {
      caching = false;
      for (int j = i; j + 1 <= argc; ++j) argv[j] = argv[j + 1];
      argc -= 1;
    } else {
      ++i;
    }
  }
  if (caching) tovra::runtime::install_caching_cpu_allocator();
  tovra::runtime::set_compute_threads(threads);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
