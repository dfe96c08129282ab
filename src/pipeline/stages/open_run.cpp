// The first stage: the run folder created, locked and checked against the run asked for.
#include <torch/torch.h>

#include <fmt/format.h>

#include "stages.h"
#include "tovra/models/cubenet.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/progress.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/runtime/device.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {

RunContext open_run(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& group,
                    const std::string& run_key) {
  RunContext run(a);
  run.tree = tree;
  run.command = tree ? "train_spt" : "train";
  run.folder = RunFolder(a.out_dir);
  run.start = std::chrono::steady_clock::now();
  run.start_wall = rssp::wall_seconds();
  run.group = group;
  run.run_key = run_key;
  run.device = runtime::resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  prepare_output_dir(run.folder.root());
  run.folder.check_inputs_apart(run_inputs(a));

  // A run folder holds one run: a new run never mixes with an old one, and a resumed run
  // continues only the run that was started with the same settings. The folder is locked for
  // the run's life, so that two runs started at once into it cannot both go on; a new run
  // claims it by creating run.json (exclusively) once its scene and tree are known good.
  run.lock = run.folder.lock();
  run.settings = settings_of(a, tree);
  if (run.folder.holds_run()) {
    if (!a.resume) throw RunFolderError(RunFolderError::Reason::holds_run, run.folder.root().string());
    check_run_manifest(run.folder.read_manifest(), run.command, run.settings, run.folder.root().string());
    run.resuming = true;
  }
  utils::println(fmt::format("{}: device {}, {} thread(s), output in {}{}", run.command, run.device.str(), a.threads,
                             run.folder.root().string(), run.resuming ? " (resuming)" : ""));
  if (a.node.precision == "bf16" && run.networks()) {
    utils::println(models::use_bfloat16("bf16", run.device.is_cpu())
                       ? "precision: bfloat16 autocast for the networks (weights stay float32)"
                       : "precision: bf16, but this device has no CPU bfloat16 instructions: float32");
  }
  return run;
}

}  // namespace tovra::pipeline
