// Scenes from rasters GDAL writes (GeoTIFF, ENVI, a multi-band VRT) and georeferenced maps
// out: the same data from a raster and from a MAT file must train the same model, and what
// predict writes must open in GDAL with the cube's grid, the colours and the same classes.
#include <gdal_priv.h>
#include <hdf5.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <torch/torch.h>

#include <array>
#include <chrono>
#include <fstream>
#include <vector>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/cli.h"
#include "tovra/data/sample_scene.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/source.h"
#include "tovra/pipeline/prediction.h"
#include "tovra/pipeline/report.h"
#include "tovra/pipeline/training.h"
#include "tovra/rssp/bundle.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/palette.h"

namespace {

namespace fs = std::filesystem;
using tovra::testing::capture;
using tovra::testing::TempDir;

// In GDAL's order: x of the left edge, pixel width, row rotation, y of the top edge, column
// rotation, pixel height. The height is negative because rows run southwards. The pixel at column
// 2, row 1 therefore has its upper left corner at x = 500060, y = 4199970.
constexpr std::array<double, 6> kTransform = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};

std::string utm_wkt() {
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);  // WGS 84 / UTM zone 33N, made up for the fixture
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  // GDAL allocates the exported text and the caller must release it with CPLFree, so it is copied
  // into a string first.
  std::string text(wkt);
  CPLFree(wkt);
  return text;
}

// Closing is also what flushes a written dataset to disk, so a Dataset must go out of scope before
// anything else opens the same file. unique_ptr does not call the deleter on null, so a failed
// open needs no special case.
struct GdalClose {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, GdalClose>;

// Gives a null Dataset when GDAL cannot open the file, so callers assert on it before use.
// Registering the drivers again on later calls does no harm.
Dataset open_raster(const fs::path& path) {
  GDALAllRegister();
  return Dataset(static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
}

// Writes `hwb` (H, W, B) int16 (or a map (H, W)) as a raster of `driver`, georeferenced.
// With `wavelengths`, each band says its wavelength in nm the way ENVI headers do.
void write_raster(const fs::path& path, const char* driver_name, const torch::Tensor& values,
                  const std::vector<double>& wavelengths = {}, std::optional<double> no_data = std::nullopt,
                  bool georeferenced = true) {
  GDALAllRegister();
  // A 2-D map gets a band axis of length 1, so maps and cubes share the code below. The conversion
  // to int16 must match the GDT_Int16 buffers handed to RasterIO, which reads the memory as it
  // lies.
  const torch::Tensor hwb = (values.dim() == 2 ? values.unsqueeze(2) : values).to(torch::kShort).contiguous();
  const int h = static_cast<int>(hwb.size(0)), w = static_cast<int>(hwb.size(1)), b = static_cast<int>(hwb.size(2));
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_name);
  // A fatal assertion here returns from this helper only; the calling test goes on and fails later
  // at whatever needs the file.
  ASSERT_NE(driver, nullptr) << driver_name;
  Dataset d(driver->Create(path.c_str(), w, h, b, GDT_Int16, nullptr));
  ASSERT_TRUE(d) << path;
  if (georeferenced) {
    std::array<double, 6> t = kTransform;
    d->SetGeoTransform(t.data());
    d->SetProjection(utm_wkt().c_str());
  }
  // RasterIO takes one tightly packed plane per band (the two zero spacings at the end of the
  // call), so the band axis moves to the front and the result is made contiguous. Without that,
  // bwh[k] would step over memory in the old interleaved order.
  const torch::Tensor bwh = hwb.permute({2, 0, 1}).contiguous();
  for (int k = 0; k < b; ++k) {
    // GDAL counts bands from 1, the tensor from 0.
    GDALRasterBand* band = d->GetRasterBand(k + 1);
    if (no_data) band->SetNoDataValue(*no_data);
    if (!wavelengths.empty()) {
      // Indexed by band without a check, so a non-empty `wavelengths` must hold at least one value
      // per band.
      band->SetMetadataItem("wavelength", std::to_string(wavelengths[k]).c_str());
      band->SetMetadataItem("wavelength_units", "Nanometers");
    }
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, bwh[k].data_ptr(), w, h, GDT_Int16, 0, 0), CE_None);
  }
}

// A VRT of one single-band GeoTIFF per band, stacked as bands (gdalbuildvrt -separate).
void write_separate_vrt(const fs::path& path, const torch::Tensor& hwb) {
  std::vector<std::string> names;
  for (int64_t k = 0; k < hwb.size(2); ++k) {
    // For cube.vrt the bands become cube_band1.tif, cube_band2.tif and so on in the same folder.
    // The VRT only refers to them, so they must stay there as long as it is read.
    const fs::path band = path.parent_path() / (path.stem().string() + "_band" + std::to_string(k + 1) + ".tif");
    write_raster(band, "GTiff", hwb.select(2, k));
    names.push_back(band.string());
  }
  // Pointers are taken only after `names` is complete: a push_back can move the strings and leave
  // earlier c_str() pointers dangling.
  std::vector<const char*> sources;
  for (const auto& n : names) sources.push_back(n.c_str());
  // GDAL reads the options as a list of C strings that ends with a null pointer.
  char* argv[] = {const_cast<char*>("-separate"), nullptr};
  GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(argv, nullptr);
  int error = 0;
  GDALDatasetH vrt = GDALBuildVRT(path.c_str(), static_cast<int>(sources.size()), nullptr, sources.data(), options,
                                  &error);
  GDALBuildVRTOptionsFree(options);
  ASSERT_NE(vrt, nullptr);
  // The VRT's XML reaches the disk when the dataset is closed.
  GDALClose(vrt);
}

// Gives each test a folder of its own with a small scene as MAT files, and the same cube and
// labels as tensors from which the tests write rasters. As both forms hold the same numbers,
// results from a raster can be compared exactly with results from the MAT files.
class RasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cube_mat_, gt_mat_) = tovra::testing::write_small_sample_scene(dir_ / "scene");
    cube_ = tovra::datasets::read_mat_variable(cube_mat_, "sample_scene");      // (H, W, B) int16
    labels_ = tovra::datasets::read_mat_variable(gt_mat_, "sample_scene_gt");   // (H, W)
    // Made-up band centres 50 nm apart from 400 nm, one per band. They are whole numbers, so they
    // survive the decimal text written into raster metadata and can be compared for equality
    // later.
    for (int64_t k = 0; k < cube_.size(2); ++k) wavelengths_.push_back(400.0 + 50.0 * static_cast<double>(k));
  }

  // A tiny model and two epochs, on one CPU thread. Runs made through this function differ only in
  // their input paths and output folder, which is what lets a test compare their weights.
  tovra::pipeline::TrainOptions train_options(const std::string& data, const std::string& gt, const fs::path& out) const {
    tovra::pipeline::TrainOptions o;
    o.scene.data = data;
    o.scene.gt = gt;
    o.node.base_epochs = 2;
    o.node.val_interval = 1;
    o.node.num_forests = 1;
    o.node.base_filters = 4;
    o.node.num_filters = 2;
    o.node.num_blocks = 1;
    o.threads = 1;
    o.device = "cpu";
    o.out_dir = out.string();
    return o;
  }

  // Trains into a subfolder `name` of the test's folder and returns it; the tests then read
  // model.pt, split.mat, split.json and metrics.json from there. Two runs in one test need
  // different names.
  fs::path train(const std::string& data, const std::string& gt, const std::string& name) {
    const fs::path out = dir_ / name;
    capture([&] { tovra::pipeline::run_training(train_options(data, gt, out)); });
    return out;
  }

  TempDir dir_;
  fs::path cube_mat_, gt_mat_;
  torch::Tensor cube_, labels_;
  std::vector<double> wavelengths_;
};

// The MAT run is the reference. Each raster run has to give the same split and the same weights,
// so a reader that swapped axes, reordered bands or changed a value would show up here. Only the
// ENVI cube carries wavelengths, and its weights must match too, so they may not influence
// training.
TEST_F(RasterTest, EveryFormatTrainsTheSameModelAsTheMatFiles) {
  const fs::path reference = train(cube_mat_.string(), gt_mat_.string(), "from_mat");
  write_raster(dir_ / "gt.tif", "GTiff", labels_);
  write_raster(dir_ / "cube.tif", "GTiff", cube_);
  // The ENVI driver writes the pixels to cube.img and a text header to cube.hdr beside it; the
  // case below names the header, not the pixels.
  write_raster(dir_ / "cube.img", "ENVI", cube_, wavelengths_);
  write_separate_vrt(dir_ / "cube.vrt", cube_);
  struct Case {
    const char* format;
    fs::path data;
  };
  for (const Case& c : {Case{"GeoTIFF", dir_ / "cube.tif"}, Case{"ENVI by its header", dir_ / "cube.hdr"},
                        Case{"VRT", dir_ / "cube.vrt"}}) {
    SCOPED_TRACE(c.format);
    ASSERT_TRUE(fs::exists(c.data));
    // The folder takes its name from the format, blanks included; the wavelength checks after the
    // loop rebuild the ENVI one by hand.
    const fs::path run = train(c.data.string(), (dir_ / "gt.tif").string(), std::string("from_") + c.format);
    // Only the lengths of the two texts are compared here; the masks below are compared pixel by
    // pixel.
    EXPECT_EQ(tovra::utils::read_text_file(run / "split.json").size(),
              tovra::utils::read_text_file(reference / "split.json").size());
    for (const char* mask : {"train_mask", "val_mask", "test_mask"}) {
      EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(run / "split.mat", mask),
                               tovra::datasets::read_mat_variable(reference / "split.mat", mask)))
          << mask;
    }
    tovra::testing::expect_same_weights(tovra::rssp::load_bundle(reference / "model.pt"),
                                        tovra::rssp::load_bundle(run / "model.pt"));
  }
  // The ENVI header's wavelengths travel with the model and into the metrics.
  const fs::path envi_run = dir_ / "from_ENVI by its header";
  EXPECT_EQ(tovra::rssp::load_bundle(envi_run / "model.pt").scene.wavelengths_nm, wavelengths_);
  const auto metrics = tovra::pipeline::read_json(envi_run / "metrics.json", "metrics");
  ASSERT_TRUE(metrics.contains("scene")) << metrics.dump();
  EXPECT_EQ(metrics["scene"]["wavelengths_nm"].get<std::vector<double>>(), wavelengths_);
}

// Predicts twice with one model, from the ENVI cube to a GeoTIFF and from the MAT cube to a MAT
// map. The TIFF is then read back through GDAL alone and checked for grid, projection, palette,
// class names and pixels, with the MAT map as the reference for the classes.
TEST_F(RasterTest, APredictedGeoTiffHasTheCubesGridColoursAndTheMatMapsClasses) {
  write_raster(dir_ / "cube.img", "ENVI", cube_, wavelengths_);
  write_raster(dir_ / "gt.tif", "GTiff", labels_);
  const fs::path run = train((dir_ / "cube.hdr").string(), (dir_ / "gt.tif").string(), "run");

  tovra::pipeline::PredictOptions p;
  p.model = (run / "model.pt").string();
  p.data = (dir_ / "cube.hdr").string();
  p.mode = "root";
  p.device = "cpu";
  p.threads = 1;
  p.out = (dir_ / "map.tif").string();
  p.probabilities = (dir_ / "probs.tif").string();
  tovra::pipeline::PredictResult tif;
  capture([&] { tif = tovra::pipeline::run_prediction(p); });
  p.data = cube_mat_.string();
  p.out = (dir_ / "map.mat").string();
  // Cleared because the path would still name probs.tif, which belongs to the first run and is
  // read further down.
  p.probabilities.clear();
  capture([&] { tovra::pipeline::run_prediction(p); });

  const Dataset map = open_raster(dir_ / "map.tif");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->GetRasterCount(), 1);
  std::array<double, 6> t{};
  ASSERT_EQ(map->GetGeoTransform(t.data()), CE_None);
  EXPECT_EQ(t, kTransform);
  OGRSpatialReference expected, written;
  expected.importFromWkt(utm_wkt().c_str());
  written.importFromWkt(map->GetProjectionRef());
  // Compares what the two reference systems mean, since the WKT text can change on its way through
  // a TIFF.
  EXPECT_TRUE(written.IsSame(&expected)) << map->GetProjectionRef();
  GDALRasterBand* band = map->GetRasterBand(1);
  EXPECT_EQ(band->GetRasterDataType(), GDT_Byte);
  int has_no_data = 0;
  // Label 0 stands for a pixel without a class, so it is the map's no-data value. GDAL reports
  // through the flag whether a value is set at all; the returned 0.0 alone would not prove it.
  EXPECT_EQ(band->GetNoDataValue(&has_no_data), 0.0);
  EXPECT_TRUE(has_no_data);
  const GDALColorTable* colours = band->GetColorTable();
  ASSERT_NE(colours, nullptr);
  const std::vector<int64_t> classes = tovra::rssp::load_bundle(run / "model.pt").scene.classes;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // The table is indexed by class label, but the colour goes by position in the model's class
    // list, counted from 1: the first class gets class_colour(1) whatever its label is.
    const GDALColorEntry* e = colours->GetColorEntry(static_cast<int>(classes[i]));
    const tovra::utils::Rgb c = tovra::utils::class_colour(i + 1);
    EXPECT_EQ((std::array<short, 3>{e->c1, e->c2, e->c3}), (std::array<short, 3>{c[0], c[1], c[2]})) << classes[i];
  }
  // The class names GDAL keeps beside the TIFF came along with it, and nothing else stayed.
  char** names = band->GetCategoryNames();
  ASSERT_NE(names, nullptr);
  // Names are indexed by label from 0, so label 4 needs a list of at least five entries.
  ASSERT_GT(CSLCount(names), classes.back());
  EXPECT_EQ(std::string(names[classes.back()]), "class " + std::to_string(classes.back()));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
  }
  const int h = map->GetRasterYSize(), w = map->GetRasterXSize();
  std::vector<uint8_t> pixels(static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
  ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, pixels.data(), w, h, GDT_Byte, 0, 0), CE_None);
  // from_blob only wraps the vector's memory; the conversion to int64 makes a copy and the type
  // that torch::equal needs on both sides.
  const torch::Tensor from_tif = torch::from_blob(pixels.data(), {h, w}, torch::kByte).to(torch::kLong);
  const torch::Tensor from_mat = tovra::datasets::read_mat_variable(dir_ / "map.mat", "prediction").to(torch::kLong);
  EXPECT_TRUE(torch::equal(from_tif, from_mat));

  // One Float32 band per class whose arg-max is the map.
  const Dataset probs = open_raster(dir_ / "probs.tif");
  ASSERT_TRUE(probs);
  ASSERT_EQ(probs->GetRasterCount(), static_cast<int>(classes.size()));
  ASSERT_EQ(probs->GetGeoTransform(t.data()), CE_None);
  EXPECT_EQ(t, kTransform);
  torch::Tensor p_all = torch::empty({static_cast<int64_t>(classes.size()), h, w}, torch::kFloat);
  for (std::size_t k = 0; k < classes.size(); ++k) {
    GDALRasterBand* b = probs->GetRasterBand(static_cast<int>(k) + 1);
    EXPECT_EQ(b->GetRasterDataType(), GDT_Float32);
    EXPECT_EQ(std::string(b->GetDescription()), "class " + std::to_string(classes[k]));
    // p_all[k] is a view of one contiguous plane, so GDAL writes straight into p_all.
    ASSERT_EQ(b->RasterIO(GF_Read, 0, 0, w, h, p_all[static_cast<int64_t>(k)].data_ptr(), w, h, GDT_Float32, 0, 0),
              CE_None);
  }
  EXPECT_TRUE(torch::allclose(p_all.sum(0), torch::ones({h, w}), 1e-4, 1e-4));
  // argmax yields a band index, not a label, and indexing the class list turns it into one: with
  // classes 1, 2, 3 and 4, band index 2 becomes label 3.
  EXPECT_TRUE(torch::equal(torch::tensor(classes).index({p_all.argmax(0)}), from_mat));
}

// Marks a square of the cube as no-data and follows it through the run: the split must leave it
// out, the map must hold 0 and the probabilities NaN there, and the scores must not count it. A
// second prediction by tiles has to agree with the first.
TEST_F(RasterTest, NoDataPixelsAreNeverTrainedOnScoredOrMapped) {
  // A block of labelled pixels marked no-data in the cube.
  torch::Tensor cube = cube_.clone();
  // Rows and columns 4 to 9 in all bands, 6 × 6 = 36 pixels, the number the log must report below.
  // -9999 fits in int16 and is the value declared to GDAL in the next line.
  cube.index_put_({torch::indexing::Slice(4, 10), torch::indexing::Slice(4, 10)}, -9999);
  write_raster(dir_ / "cube.tif", "GTiff", cube, {}, -9999.0);
  write_raster(dir_ / "gt.tif", "GTiff", labels_);
  torch::Tensor hole = torch::zeros({32, 32}, torch::kBool);
  hole.index_put_({torch::indexing::Slice(4, 10), torch::indexing::Slice(4, 10)}, true);
  // The square has to cover labelled pixels, otherwise the checks on the masks and scores would
  // pass without testing anything.
  ASSERT_GT(labels_.to(torch::kLong).gt(0).logical_and(hole).sum().item<int64_t>(), 0);

  const fs::path run = train((dir_ / "cube.tif").string(), (dir_ / "gt.tif").string(), "run");
  for (const char* mask : {"train_mask", "val_mask", "test_mask"}) {
    const torch::Tensor m = tovra::datasets::read_mat_variable(run / "split.mat", mask).to(torch::kLong);
    EXPECT_EQ(m.gt(0).logical_and(hole).sum().item<int64_t>(), 0) << mask;
  }
  tovra::pipeline::PredictOptions p;
  p.model = (run / "model.pt").string();
  p.data = (dir_ / "cube.tif").string();
  p.gt = (dir_ / "gt.tif").string();
  p.device = "cpu";
  p.threads = 1;
  p.out = (dir_ / "map.tif").string();
  p.probabilities = (dir_ / "probs.mat").string();
  tovra::pipeline::PredictResult r;
  const auto c = capture([&] { r = tovra::pipeline::run_prediction(p); });
  EXPECT_NE(c.out.find("No-data pixels: 36"), std::string::npos) << c.out;
  EXPECT_TRUE(r.prediction.masked_select(hole).eq(0).all().item<bool>());
  // Outside the square the map must hold a real class everywhere, so 0 marks no-data and nothing
  // else.
  EXPECT_TRUE(r.prediction.masked_select(hole.logical_not()).gt(0).all().item<bool>());
  const torch::Tensor probs = tovra::datasets::read_mat_variable(dir_ / "probs.mat", "probabilities");  // (H, W, C)
  // The mask covers the first two axes, so this picks the full row of class probabilities of each
  // no-data pixel.
  EXPECT_TRUE(probs.index({hole}).isnan().all().item<bool>());
  // Scores count the labelled pixels outside the hole only.
  const int64_t scored = labels_.to(torch::kLong).gt(0).logical_and(hole.logical_not()).sum().item<int64_t>();
  // A scored pixel falls into exactly one cell of the confusion matrix, so the sum of the cells is
  // the number of pixels scored.
  int64_t counted = 0;
  for (const auto& row : r.metrics["results"]["all_labelled"]["confusion_matrix"]["rows_true_columns_predicted"]) {
    for (const auto& v : row) counted += v.get<int64_t>();
  }
  EXPECT_EQ(counted, scored);
  // Read by windows, tile by tile: the same map; the no-data pixels are filled as the whole
  // cube fills them before they reach the network.
  p.tile_size = 12;
  // New output names, because the files of the whole-cube run are still read below. The tile size
  // of 12 does not divide the 32 pixels of a side, so the tiling also has to cope with an uneven
  // rest.
  p.out = (dir_ / "map_by_tiles.tif").string();
  p.probabilities = (dir_ / "probs_by_tiles.mat").string();
  tovra::pipeline::PredictResult by_tiles;
  const auto t = capture([&] { by_tiles = tovra::pipeline::run_prediction(p); });
  EXPECT_NE(t.out.find("read by tiles"), std::string::npos) << t.out;
  EXPECT_TRUE(torch::equal(by_tiles.prediction, r.prediction));
  const torch::Tensor tiled_probs = tovra::datasets::read_mat_variable(dir_ / "probs_by_tiles.mat", "probabilities");
  // The labels must match exactly, the probabilities only closely. The square is left out because
  // NaN minus NaN is NaN, which would become the maximum and fail the comparison.
  EXPECT_LT((tiled_probs - probs).index({hole.logical_not()}).abs().max().item<double>(), 1e-5);
  const Dataset map = open_raster(dir_ / "map.tif");
  ASSERT_TRUE(map);
  // Starts at 1, so a read that left it untouched could not pass for the expected 0. Pixel (5, 5)
  // lies inside the square.
  uint8_t corner = 1;
  ASSERT_EQ(map->GetRasterBand(1)->RasterIO(GF_Read, 5, 5, 1, 1, &corner, 1, 1, GDT_Byte, 0, 0), CE_None);
  EXPECT_EQ(corner, 0);
}

// Covers tree training and prediction on a scene that is not square. Neither side is a multiple of
// the tile size: 56 = 3 × 16 + 8 and 44 = 2 × 16 + 12, so swapped sides or a mishandled last tile
// would show in the comparison.
TEST_F(RasterTest, AGeneratedGeoTiffSceneTrainsAndPredictsByWindowsAsWhole) {
  tovra::data::SampleSceneOptions scene;
  scene.height = 56;
  scene.width = 44;
  scene.bands = 10;
  scene.classes = 4;
  const auto [cube, gt] = tovra::data::write_sample_scene_geotiff(dir_ / "generated", scene);
  tovra::pipeline::TreeTrainOptions o;
  // Assigns only the TrainOptions part of the tree options and leaves the rest at its defaults. It
  // replaces `node` as a whole, so the node settings below must come after it; base_epochs, for
  // one, goes from 2 to 4 there.
  static_cast<tovra::pipeline::TrainOptions&>(o) = train_options(cube.string(), gt.string(), dir_ / "tree_run");
  o.node.base_epochs = 4;
  o.node.leaf_forests = 1;
  o.node.ssm_d_model = 8;
  o.ssm_d_state = 4;
  o.ssm_epochs = 2;
  capture([&] { tovra::pipeline::run_tree_training(o); });

  // Tree mode, with its routers' fingerprints computed strip by strip.
  tovra::pipeline::PredictOptions p;
  p.model = (dir_ / "tree_run" / "model.pt").string();
  p.data = cube.string();
  p.device = "cpu";
  p.threads = 1;
  p.out = (dir_ / "whole.tif").string();
  p.probabilities = (dir_ / "whole_probs.mat").string();
  tovra::pipeline::PredictResult whole, by_tiles;
  capture([&] { whole = tovra::pipeline::run_prediction(p); });
  p.tile_size = 16;
  p.out = (dir_ / "tiles.tif").string();
  p.probabilities = (dir_ / "tiles_probs.mat").string();
  capture([&] { by_tiles = tovra::pipeline::run_prediction(p); });
  // No mode is asked for in the options, so this checks the one prediction chose for a tree model.
  EXPECT_EQ(whole.mode, "tree");
  EXPECT_TRUE(torch::equal(whole.prediction, by_tiles.prediction));
  // This scene declares no no-data value, so all pixels are compared; a single NaN would make the
  // maximum NaN and fail the test.
  EXPECT_LT((tovra::datasets::read_mat_variable(dir_ / "whole_probs.mat", "probabilities") -
             tovra::datasets::read_mat_variable(dir_ / "tiles_probs.mat", "probabilities"))
                .abs()
                .max()
                .item<double>(),
            1e-5);
}

// Writes one bad input after another and trains on each. Every case has to end in an exception
// whose message is a single line and holds the expected pieces, within 20 seconds and without
// leaving a run.json.
TEST_F(RasterTest, BadRastersGetOneLineNamingTheFile) {
  write_raster(dir_ / "cube.tif", "GTiff", cube_);
  write_raster(dir_ / "gt.tif", "GTiff", labels_);
  // The first 20 of the 32 rows, so the grid starts at the same corner and only the size differs.
  write_raster(dir_ / "small_gt.tif", "GTiff", labels_.slice(0, 0, 20));
  write_raster(dir_ / "one_band.tif", "GTiff", cube_.select(2, 0));
  {
    // The same labels on a grid shifted by one pixel.
    write_raster(dir_ / "shifted_gt.tif", "GTiff", labels_);
    // Opened for update so the transform changes in place; the block ends the dataset's life and
    // thereby writes the change before training reads the file.
    const Dataset d(static_cast<GDALDataset*>(GDALOpenEx((dir_ / "shifted_gt.tif").c_str(),
                                                         GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
    std::array<double, 6> t = kTransform;
    // One pixel width of 30 m to the east. Size and labels stay those of gt.tif, so only the
    // georeferencing can give the mismatch away.
    t[0] += 30.0;
    d->SetGeoTransform(t.data());
  }
  std::ofstream(dir_ / "noise.tif") << "II*\x00 not a tiff at all";
  // A damaged v7.3 MAT file that crashes libhdf5 (found by the fuzzer): named as a raster it
  // is still read as the MAT file its header says it is, and with that header blanked GDAL's
  // HDF5 driver meets the same damage; either way the crash stays in a child process.
  const std::string crasher = tovra::testing::read_bytes(fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz" / "mat_file" /
                                                         "v73-damaged-btree-crashes-libhdf5");
  std::ofstream(dir_ / "renamed.h5", std::ios::binary) << crasher;
  // A GeoTIFF of 4 × 8 pixels declaring tiles of 64,511 × 256 (found by the fuzzer: GDAL
  // took a minute to read it).
  std::ofstream(dir_ / "huge_tiles.tif", std::ios::binary)
      << tovra::testing::read_bytes(fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz" / "raster_file" /
                                    "tiles-far-larger-than-the-image");
  // Zeros replace the first 512 bytes instead of removing them, so the offsets in the rest stay
  // valid. HDF5 looks for its signature at byte 0 and then at 512, 1024 and so on, so the file can
  // still be recognised without the MAT header.
  std::ofstream(dir_ / "blanked.h5", std::ios::binary) << std::string(512, '\0') + crasher.substr(512);
  // Raw rasters cut short, or whose header puts the data past the end: GDAL read the missing
  // part as zeros, and the run trained on them with status 0.
  write_raster(dir_ / "cut.img", "ENVI", cube_);
  // 32 × 32 pixels × 12 bands × 2 bytes = 24576 bytes, of which 23576 remain. The expected message
  // quotes both numbers.
  fs::resize_file(dir_ / "cut.img", fs::file_size(dir_ / "cut.img") - 1000);
  write_raster(dir_ / "offset.img", "ENVI", cube_);
  {
    std::string header = tovra::utils::read_text_file(dir_ / "offset.hdr");
    const auto at = header.find("header offset = 0");
    // Stops here if the driver words the line differently; otherwise the header would stay intact
    // and the case would test nothing.
    ASSERT_NE(at, std::string::npos) << header;
    // The pixel file keeps its 24576 bytes, but the data now claims to run from byte 1000 to
    // 25576.
    header.replace(at, std::string("header offset = 0").size(), "header offset = 1000");
    std::ofstream(dir_ / "offset.hdr") << header;
  }
  write_raster(dir_ / "cut.bil", "EHdr", cube_);
  fs::resize_file(dir_ / "cut.bil", fs::file_size(dir_ / "cut.bil") / 2);
  // A label raster: -9999 where its no-data value says so is fine, -1 elsewhere is not.
  {
    // The clone keeps labels_ untouched: `to` returns the same tensor when the type already fits.
    torch::Tensor labels = labels_.to(torch::kShort).clone();
    labels[0][0] = -9999;
    labels[2][3] = -1;
    write_raster(dir_ / "negative_gt.tif", "GTiff", labels, {}, -9999.0);
  }
  // An HDF5 file of 8 bands of 60,000 × 60,000 that holds none of them (HDF5's fill value): it
  // was read row by row in the child process first, 114 s before anything was said.
  {
    const hid_t file = H5Fcreate((dir_ / "empty.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t dims[3] = {8, 60000, 60000};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t set = H5Dcreate2(file, "reflectance", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // All handles are closed, the file last, because HDF5 keeps a file open while objects in it
    // are, and training has to open it next. Nothing is written to the dataset, so the file stays
    // small while it declares 8 × 60,000 × 60,000 × 4 bytes, about 115 GB.
    H5Dclose(set);
    H5Sclose(space);
    H5Fclose(file);
  }
  // GDAL's name for a dataset inside an HDF5 file. It is not a path on disk, though it travels
  // through the path field of Case like the others.
  const std::string empty_h5 = "HDF5:\"" + (dir_ / "empty.h5").string() + "\"://reflectance";
  struct Case {
    const char* name;
    fs::path data, gt;
    // Pieces that must all occur in the message, in any order. Some begin with the end of a quoted
    // path, so they also check that the file is named right before the complaint.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unreadable raster", dir_ / "noise.tif", dir_ / "gt.tif", {"noise.tif", "cannot open"}},
      {"labels of another size", dir_ / "cube.tif", dir_ / "small_gt.tif", {"small_gt.tif", "20 × 32", "32 × 32"}},
      {"labels on another grid", dir_ / "cube.tif", dir_ / "shifted_gt.tif", {"shifted_gt.tif", "another grid"}},
      {"a single band", dir_ / "one_band.tif", dir_ / "gt.tif", {"one_band.tif", "one band"}},
      {"a damaged v7.3 file named .h5", dir_ / "renamed.h5", dir_ / "gt.tif",
       {"renamed.h5' is damaged: the HDF5 library crashed reading this v7.3 file (signal"}},
      {"a damaged HDF5 file", dir_ / "blanked.h5", dir_ / "gt.tif",
       {"blanked.h5' is damaged: the HDF5 library crashed reading it (signal"}},
      {"blocks far larger than the image", dir_ / "huge_tiles.tif", dir_ / "gt.tif",
       {"huge_tiles.tif' is damaged: band 1 declares blocks of 64511 × 256 pixels for an image of 4 × 8"}},
      {"an ENVI file cut short", dir_ / "cut.hdr", dir_ / "gt.tif",
       {"cut.hdr' is damaged or cut short: its header describes 32 × 32 pixels × 12 bands of 2 bytes, up to byte 24576, "
        "but '" + (dir_ / "cut.img").string() + "' holds 23576 bytes"}},
      {"an ENVI header offset past the end", dir_ / "offset.hdr", dir_ / "gt.tif",
       {"offset.hdr' is damaged or cut short", "from byte 1000, up to byte 25576"}},
      {"an EHdr raster cut short", dir_ / "cut.bil", dir_ / "gt.tif", {"cut.bil' is damaged or cut short"}},
      {"a label of -1", dir_ / "cube.tif", dir_ / "negative_gt.tif",
       {"label raster '" + (dir_ / "negative_gt.tif").string() + "': pixel (row 2, column 3) holds -1"}},
      {"an HDF5 raster declaring 115 GB", empty_h5, dir_ / "gt.tif",
       {"empty.h5\"://reflectance' is damaged: it declares "}},
  };
  for (const Case& c : cases) {
    const fs::path out = dir_ / (std::string("run_") + c.name);
    const auto started = std::chrono::steady_clock::now();
    try {
      capture([&] { tovra::pipeline::run_training(train_options(c.data.string(), c.gt.string(), out)); });
      // Reached only if training accepted the input. It records a failure without ending the test,
      // so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
      for (const auto& piece : c.expected) EXPECT_NE(message.find(piece), std::string::npos) << c.name << ": " << message;
    }
    EXPECT_FALSE(fs::exists(out / "run.json")) << c.name;
    // Bounds the time to the refusal: a file that declares far more than it holds has to be turned
    // down from its header, not after reading it through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
  }
}

// A band description that holds no number ("(. nm)") is no wavelength: it failed with
// "stod". Descriptions that hold numbers still give them.
TEST_F(RasterTest, BandDescriptionsWithoutANumberGiveNoWavelengths) {
  for (const char* description : {"Band (. nm)", "Band (512.5 nm)"}) {
    SCOPED_TRACE(description);
    const fs::path file = dir_ / "described.tif";
    // Written anew in each pass, so no description is left over from the pass before.
    write_raster(file, "GTiff", cube_);
    {
      // The inner block closes the dataset, which saves the descriptions before SceneSource opens
      // the file.
      const Dataset d(static_cast<GDALDataset*>(
          GDALOpenEx(file.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
      for (int b = 1; b <= d->GetRasterCount(); ++b) d->GetRasterBand(b)->SetDescription(description);
    }
    const auto source = tovra::datasets::SceneSource::open(file);
    // All 12 bands carry the same description, so 512.5 is expected 12 times; the other text must
    // give an empty list, not zeros.
    const std::vector<double> expected =
        std::string(description).find("512.5") != std::string::npos ? std::vector<double>(12, 512.5) : std::vector<double>{};
    EXPECT_EQ(source->wavelengths_nm(), expected);
  }
}

// Uses one set of wavelengths in two ways: visualize picks the bands nearest to the requested
// colours, and predict compares a cube's bands with those the model was trained on.
TEST_F(RasterTest, WavelengthsPickTheFalseColourBandsAndAMismatchIsReported) {
  write_raster(dir_ / "cube.img", "ENVI", cube_, wavelengths_);  // 400, 450, … 950 nm
  write_raster(dir_ / "gt.tif", "GTiff", labels_);
  const fs::path pictures = dir_ / "pictures";
  const auto v = capture([&] {
    return tovra::cli::main({"tovra", "visualize", "--data", (dir_ / "cube.hdr").string(), "--rgb-nm", "640,550,460", "--out-dir",
                                      pictures.string()});
  });
  EXPECT_EQ(v.status, 0) << v.err;
  // The nearest band wins: 640 nm is 10 from 650 and 40 from 600, so 650 is taken, and likewise
  // 550 and 450. The band numbers count from 0 here: 400 nm is band 0 and 650 nm band 5.
  EXPECT_NE(v.out.find("False colour from bands 5, 3, 1 (650.0, 550.0, 450.0 nm"), std::string::npos) << v.out;
  EXPECT_TRUE(fs::exists(pictures / "false_colour.png"));
  const auto no_nm = capture([&] {
    return tovra::cli::main({"tovra", "visualize", "--data", cube_mat_.string(), "--rgb-nm", "640,550,460", "--out-dir",
                                      pictures.string()});
  });
  // The MAT cube has no wavelengths to search, so asking for colours in nm must fail with a reason
  // instead of falling back to some default bands.
  EXPECT_NE(no_nm.status, 0);
  EXPECT_NE(no_nm.err.find("says nothing of its bands' wavelengths"), std::string::npos) << no_nm.err;

  // A model trained on these bands, asked to predict a cube whose bands lie elsewhere.
  const fs::path run = train((dir_ / "cube.hdr").string(), (dir_ / "gt.tif").string(), "run");
  std::vector<double> shifted = wavelengths_;
  // Every band moves by 10 nm while the pixels and the band count stay the same, so only the
  // wavelengths can cause the warning.
  for (double& nm : shifted) nm += 10.0;
  write_raster(dir_ / "other.img", "ENVI", cube_, shifted);
  tovra::pipeline::PredictOptions p;
  p.model = (run / "model.pt").string();
  p.data = (dir_ / "other.hdr").string();
  p.device = "cpu";
  p.threads = 1;
  const auto c = capture([&] { tovra::pipeline::run_prediction(p); });
  // A warning and not an error: prediction still runs to its end. The message counts bands from 1,
  // so band 1 is the one at 400 nm in the model and 410 nm in this cube.
  EXPECT_NE(c.err.find("Warning: the wavelengths of '" + (dir_ / "other.hdr").string() +
                       "' differ from those the model was trained on (band 1: 410.0 nm, the model's 400.0 nm)"),
            std::string::npos)
      << c.err;
}

}  // namespace
