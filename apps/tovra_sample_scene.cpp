// tovra-sample-scene: writes tovra's synthetic scene as two MAT files or two GeoTIFFs.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "tovra/data/sample_scene.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/utils/display.h"

// Parsing finishes before anything is written, so a bad option leaves no files behind. The exit
// code is 0 for success or help, 1 when writing or loading the scene throws, and 2 for a command
// line that does not parse.
int main(int argc, char** argv) {
  CLI::App app{"Writes tovra's synthetic sample scene (sample_scene.mat and sample_scene_gt.mat, or .tif)",
               "tovra-sample-scene"};
  std::string out_dir = "data/sample";
  tovra::data::SampleSceneOptions options;
  bool show_split = false;
  // Options write straight into the variables and fields they name, and capture_default_str shows
  // the values held at this point as defaults in the help.
  app.add_option("--out-dir", out_dir, "folder for the two files")->capture_default_str();
  app.add_option("--height", options.height, "rows")->capture_default_str()->check(CLI::Range(16, 4096));
  app.add_option("--width", options.width, "columns")->capture_default_str()->check(CLI::Range(16, 4096));
  app.add_option("--bands", options.bands, "spectral bands")->capture_default_str()->check(CLI::Range(4, 1024));
  app.add_option("--classes", options.classes, "classes")->capture_default_str()->check(CLI::Range(2, 255));
  app.add_option("--seed", options.seed, "seed of the scene")->capture_default_str()->check(CLI::Range(0, 1 << 30));
  std::string format = "mat";
  app.add_option("--format", format, "mat (two MAT v5 files) or tif (two GeoTIFFs, for large scenes)")
      ->capture_default_str()
      ->check(CLI::IsMember({"mat", "tif"}));
  app.add_flag("--show-split", show_split, "load the scene and print its default split");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so its handler has to stand first; after the other one,
    // --help would print as an error and return 2.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tovra-sample-scene: error: %s\n", e.what());
    return 2;
  }
  try {
    const auto [cube, gt] = format == "tif" ? tovra::data::write_sample_scene_geotiff(out_dir, options)
                                            : tovra::data::write_sample_scene(out_dir, options);
    tovra::utils::println("Sample scene written:");
    tovra::utils::println("  Data : " + cube.string());
    tovra::utils::println("  GT   : " + gt.string());
    if (show_split) {
      for (const char* split : {"train", "val", "test"}) {
        tovra::datasets::HyperspectralDatasetOptions dataset_options;
        dataset_options.split = split;
        // Only what the constructor does matters here: the unnamed dataset is destroyed at the end
        // of this statement, before the next split is loaded.
        tovra::datasets::HyperspectralDataset(cube, gt, dataset_options);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovra-sample-scene: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
