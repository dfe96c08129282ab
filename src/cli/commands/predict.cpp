// tovra predict: a whole classification map from a model bundle.
#include <filesystem>

#include "tovra/cli/runners.h"
#include "common.h"
#include "tovra/pipeline/prediction.h"

namespace tovra::cli::commands {

int run_predict(const std::vector<std::string>& argv) {
  // Holds the default values until parsing overwrites them. add() captures them for the help text
  // at registration, so a changed default has to be set before the options are added.
  pipeline::PredictOptions args;
  CLI::App app{"Predicts the class of every pixel of a scene with a trained model.", "tovra predict"};
  app.add_option("--model", args.model, "model.pt written by train or train_spt")->required()->check(CLI::ExistingFile);
  app.add_option("--data", args.data, "the cube: MAT file (H, W, B) or a raster GDAL reads (ENVI, GeoTIFF, …)")
      ->required()
      ->check(SceneInput);
  // Only --model, --data and --out are required; without --gt the field keeps its default and
  // parsing still succeeds.
  app.add_option("--gt", args.gt, "the label map (MAT file or raster), to score the prediction")
      ->check(SceneInput);
  add(app, "mode", args.mode,
      "tree (descend the class tree), root (the root's ensemble) or classical (the classical model trained beside "
      "the tree); a model of train --model svm|rf predicts with itself")
      ->check(CLI::IsMember({"tree", "root", "classical"}));
  add(app, "split", args.split, "score only the test pixels of this split file (needs --gt)")->check(CLI::ExistingFile);
  app.add_option("--out", args.out,
                 "the map: .mat (variable 'prediction', global class ids) or .tif (GeoTIFF with the cube's "
                 "georeferencing and a colour table)")
      ->required();
  add(app, "probabilities", args.probabilities,
      "also write the per-class probabilities: .tif (one Float32 band per class) or .mat");
  add(app, "data-key", args.data_key, "variable of the cube (the model's, else detected)");
  add(app, "labels-key", args.labels_key, "variable of the label map (the model's, else detected)");
  add(app, "device", args.device, "auto, cpu, cuda or cuda:N");
  add(app, "threads", args.threads, "compute threads")->check(CLI::Range(1, 1024));
  // Both bounds are inclusive, 0 to 1048576, and both are spelled int64_t because CLI::Range
  // deduces a single type from its two arguments.
  add(app, "tile-size", args.tile_size,
      "run the networks over tiles of this many pixels a side, each with a halo of its receptive field, "
      "to bound memory by the tile instead of the scene (0: the whole scene at once)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 20));
  add(app, "precision", args.precision, "float32, or bf16: bfloat16 autocast on CPUs that have it")
      ->check(CLI::IsMember({"float32", "bf16"}));
  // The range starts at -1 because that value asks for the model's own radius; -2 or 33 ends as a
  // usage error with status 2.
  add(app, "map-filter", args.map_filter,
      "tree mode's guided map filter: its radius (0: none; -1: the one the model's run chose)")
      ->check(CLI::Range(int64_t{-1}, int64_t{32}));
  // The lambda holds args by reference and so sees the parsed values. It runs inside run_command,
  // which turns an exception from the prediction into one error line and status 1.
  return run_command("predict", app, argv, [&] {
    pipeline::run_prediction(args);
    return 0;
  });
}

}  // namespace tovra::cli::commands
