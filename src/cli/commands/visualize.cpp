// tovra visualize: pictures of a prediction, its errors, the scene and the training curves
// (tovra/pictures/pictures.h draws them).
#include "tovra/cli/runners.h"
#include "common.h"
#include "tovra/pictures/pictures.h"

namespace tovra::cli::commands {

int run_visualize(const std::vector<std::string>& argv) {
  // Parsing writes into this struct through the bound options, so it has to live until run_command
  // returns.
  pictures::PictureOptions args;
  CLI::App app{"Draws class maps, the error map, a false-colour composite and training curves.",
               "tovra visualize"};
  // The inputs are optional to the parser, which insists only on the output folder; those that are
  // given are checked before drawing starts.
  app.add_option("--pred", args.pred, "prediction written by tovra predict (.mat or GeoTIFF)")->check(SceneInput);
  app.add_option("--gt", args.gt, "the label map (MAT file or raster)")->check(SceneInput);
  app.add_option("--data", args.data, "the cube (MAT file or raster), for the false-colour composite")->check(SceneInput);
  app.add_option("--history", args.history, "training_history.csv, for the training curves")->check(CLI::ExistingFile);
  // Registered without add() so that the help shows no captured default for a required option.
  app.add_option(option_names("out-dir"), args.out_dir, "folder for the pictures")->required();
  add(app, "pred-key", args.pred_key, "variable of the prediction (default: prediction)");
  add(app, "labels-key", args.labels_key, "variable of the label map (detected when unset)");
  add(app, "data-key", args.data_key, "variable of the cube (detected when unset)");
  // The delimiter splits one argument such as 30,20,10 into three values, and expected(3) refuses
  // two or four of them. The order is red, green, blue.
  app.add_option("--bands", args.bands, "three band indices for red, green and blue (default: 25 %, 13 %, 7 % of the bands)")
      ->delimiter(',')
      ->expected(3);
  app.add_option("--rgb-nm", args.rgb_nm, "three wavelengths in nm for red, green and blue (e.g. 640,550,460), "
                                          "for a raster that gives its bands' wavelengths")
      ->delimiter(',')
      ->expected(3);
  // Drawing starts only after a successful parse; an ordinary exception from it is reported by
  // run_command and gives status 1.
  return run_command("visualize", app, argv, [&] {
    pictures::draw_pictures(args);
    return 0;
  });
}

}  // namespace tovra::cli::commands
