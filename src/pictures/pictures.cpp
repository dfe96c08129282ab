// The pictures of `tovra visualize`, as a library the command and Python call: class maps,
// the error map, the false-colour composite and the training curves.
//
// Class maps, the error map and the curves are drawn with PLplot (pngcairo) with legends;
// the false-colour composite is written pixel for pixel with libpng. Every picture is
// written to a temporary name and renamed into place.
#include "tovra/pictures/pictures.h"

#include <plplot.h>
#include <png.h>
#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/matfile.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/history.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"
#include "tovra/utils/file_error.h"
#include "tovra/utils/palette.h"

namespace tovra::pictures {
namespace fs = std::filesystem;
using utils::println;

namespace {

using utils::class_colour;
using utils::Rgb;

// PLplot keeps global state: one figure at a time.
std::mutex plplot_mutex;

// One PLplot page written to a PNG file (atomically).
void draw_png(const fs::path& path, int width, int height, const std::function<void()>& draw) {
  // The lock spans the whole figure, the caller's draw included, so draw must not call draw_png
  // again: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(plplot_mutex);
  utils::write_atomically(path, [&](const fs::path& tmp) {
    // Device, file name, page size and background have to be set before plinit, which opens the
    // page with them.
    plsdev("pngcairo");
    plsfnam(tmp.c_str());
    plspage(90.0, 90.0, width, height, 0, 0);
    plscolbg(255, 255, 255);
    plinit();
    plscol0(1, 0, 0, 0);  // text and frames in black
    plcol0(1);
    draw();
    plend1();
    // The check runs after plend1 has closed the file and before the callback returns, so a
    // missing or empty picture ends in an exception instead of taking the final name.
    if (!fs::exists(tmp) || fs::file_size(tmp) == 0) throw std::runtime_error("PLplot wrote no picture to '" + path.string() + "'");
  });
}

// cmap0 entries 16 … for the legend boxes, cmap1 for the image: the same colours.
void set_palette(const std::vector<Rgb>& colours) {
  std::vector<PLINT> r, g, b;
  for (const Rgb& c : colours) {
    r.push_back(c[0]);
    g.push_back(c[1]);
    b.push_back(c[2]);
  }
  // The size of cmap0 comes first: the entries 16 and up must exist before plscol0 can fill them.
  // Entries 0 to 15 stay free for the background and the black of text and frames.
  plscmap0n(16 + static_cast<PLINT>(colours.size()));
  plscol0(1, 0, 0, 0);
  for (std::size_t i = 0; i < colours.size(); ++i) plscol0(16 + static_cast<PLINT>(i), r[i], g[i], b[i]);
  // cmap1 gets exactly one entry per colour, so that an index picks a flat colour and no blend of
  // two neighbours.
  plscmap1n(static_cast<PLINT>(colours.size()));
  plscmap1(r.data(), g.data(), b.data(), static_cast<PLINT>(colours.size()));
}

// Draws a map of palette indices (H, W) with a legend of labelled colours.
void draw_index_map(const fs::path& path, const torch::Tensor& index_map, const std::vector<Rgb>& colours,
                    const std::vector<std::string>& names, const std::string& title) {
  const int64_t h = index_map.size(0), w = index_map.size(1);
  // Small maps are enlarged until the longer side has about 640 pixels; maps beyond that keep one
  // pixel per cell. A map of 160 rows and 320 columns gets scale 2, so 640 x 320 pixels on a page
  // of 1020 x 410.
  const double scale = std::max(1.0, 640.0 / static_cast<double>(std::max(h, w)));
  const int map_w = static_cast<int>(static_cast<double>(w) * scale);
  const int map_h = static_cast<int>(static_cast<double>(h) * scale);
  const int width = map_w + 380;
  const int height = map_h + 90;
  const torch::Tensor values = index_map.to(torch::kDouble).contiguous();
  // PLplot takes a matrix as an array of pointers to columns, x first, and counts y upwards; the
  // tensor is row first and counts downwards. Hence the transposed copy with flipped rows.
  std::vector<std::vector<PLFLT>> columns(static_cast<std::size_t>(w), std::vector<PLFLT>(static_cast<std::size_t>(h)));
  auto acc = values.accessor<double, 2>();
  for (int64_t x = 0; x < w; ++x)
    for (int64_t y = 0; y < h; ++y) columns[x][y] = acc[h - 1 - y][x];  // row 0 at the top
  // These pointers look into columns, which must neither be resized nor go out of scope before
  // draw_png returns.
  std::vector<PLFLT*> z;
  for (auto& c : columns) z.push_back(c.data());
  draw_png(path, width, height, [&] {
    set_palette(colours);
    pladv(0);
    // The viewport is given in fractions of the page. It leaves 20 pixels on the left, 40 below
    // and 50 above for the title, and 360 on the right for the legend.
    plvpor(20.0 / width, (20.0 + map_w) / width, 40.0 / height, (40.0 + map_h) / height);
    plwind(0, static_cast<PLFLT>(w), 0, static_cast<PLFLT>(h));
    // Colours by value over the whole palette, whatever values the map happens to hold.
    const auto top = static_cast<PLFLT>(colours.size() - 1);
    plimagefr(z.data(), static_cast<PLINT>(w), static_cast<PLINT>(h), 0, static_cast<PLFLT>(w), 0,
              static_cast<PLFLT>(h), 0, top, 0, top, nullptr, nullptr);
    plcol0(1);
    plbox("bc", 0, 0, "bc", 0, 0);
    plmtex("t", 1.2, 0.0, 0.0, title.c_str());
    // names and colours run in parallel: label i gets the box of cmap0 entry 16 + i, which
    // set_palette gave the colour of index i.
    const auto n = static_cast<PLINT>(names.size());
    std::vector<PLINT> opts(names.size(), PL_LEGEND_COLOR_BOX), text_colors(names.size(), 1), box_colors, box_patterns(names.size(), 0);
    std::vector<PLFLT> box_scales(names.size(), 0.9), box_widths(names.size(), 1.0);
    // Holds bare pointers into names, which outlives the call to pllegend.
    std::vector<const char*> texts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      box_colors.push_back(16 + static_cast<PLINT>(i));
      texts.push_back(names[i].c_str());
    }
    PLFLT legend_width = 0, legend_height = 0;
    pllegend(&legend_width, &legend_height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.03, 0.0, 0.1, 0, 1, 1, 0, 0, n, opts.data(),
             0.8, 0.9, 2.0, 1.0, text_colors.data(), texts.data(), box_colors.data(), box_patterns.data(),
             box_scales.data(), box_widths.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr);
  });
}

// A class map in global ids: colours follow the position of each class among `classes`.
void draw_class_map(const fs::path& path, const torch::Tensor& map, const std::vector<int64_t>& classes,
                    const std::string& title) {
  // Starts at 0, so a value that is not among the classes is drawn as unlabelled. With classes {3,
  // 7}, pixels of 3 become index 1 and pixels of 7 index 2.
  torch::Tensor index = torch::zeros_like(map);
  std::vector<Rgb> colours = {class_colour(0)};
  std::vector<std::string> names = {"unlabelled"};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // The mask comes from map and the result goes to index, so an index written earlier is never
    // mistaken for a class id.
    index.masked_fill_(map.eq(classes[i]), static_cast<int64_t>(i + 1));
    colours.push_back(class_colour(i + 1));
    names.push_back(fmt::format("class {}", classes[i]));
  }
  draw_index_map(path, index, colours, names, title);
}

// Writes an (H, W, 3) tensor as an 8-bit RGB file. Values must already lie in 0 to 255 and be
// rounded, since the conversion to bytes cuts off fractions.
void write_png(const fs::path& path, const torch::Tensor& rgb) {
  // The rows are addressed by pointer arithmetic below, which needs the pixels in one contiguous
  // block.
  const torch::Tensor pixels = rgb.to(torch::kByte).contiguous();
  const auto h = static_cast<png_uint_32>(pixels.size(0));
  const auto w = static_cast<png_uint_32>(pixels.size(1));
  utils::write_atomically(path, [&](const fs::path& tmp) {
    FILE* file = std::fopen(tmp.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write '" + path.string() + "'");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this setjmp, so a failure in the calls below lands
    // in this branch, which frees the structs and closes the file before it throws. The null tests
    // come first because png_jmpbuf reads from png.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(file);
      throw std::runtime_error("cannot write '" + path.string() + "' as PNG");
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint8_t* data = pixels.data_ptr<uint8_t>();
    // One row is w * 3 bytes. The index is widened to size_t before the product, so that the
    // offset of a large picture does not overflow 32 bits.
    for (png_uint_32 y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(data + static_cast<std::size_t>(y) * w * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here first. The
    // throw keeps the incomplete file from being taken as finished.
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write '" + path.string() + "'");
  });
}

// Three bands of the cube, each stretched between its 2nd and 98th percentile.
void write_false_colour(const fs::path& path, const torch::Tensor& data, const std::array<int64_t, 3>& bands) {
  std::vector<torch::Tensor> channels;
  for (int64_t b : bands) {
    const torch::Tensor band = data[b].to(torch::kFloat);
    const torch::Tensor sorted = std::get<0>(band.flatten().sort());
    const int64_t n = sorted.numel();
    // The percentile is an index into the sorted values, rounded down: with 101 pixels it is 2 for
    // the low end and 98 for the high end. Single outliers thus do not squeeze the rest of the
    // band into a few grey levels.
    const float lo = sorted[static_cast<int64_t>(0.02 * static_cast<double>(n - 1))].item<float>();
    const float hi = sorted[static_cast<int64_t>(0.98 * static_cast<double>(n - 1))].item<float>();
    // The lower limit on the range avoids a division by zero: a constant band comes out as 0
    // everywhere. Values outside the percentiles are clamped to black or full intensity.
    channels.push_back(((band - lo) / std::max(hi - lo, 1e-12f)).clamp(0, 1) * 255.0);
  }
  // Stacking along dimension 2 puts the three channels next to each other for each pixel, the
  // order write_png sends to the file.
  torch::Tensor rgb = torch::stack(channels, 2).round();
  // Small scenes are enlarged by a whole factor so that pixels stay sharp squares: 100 x 80 gives
  // 512 / 100 = 5 and a picture of 500 x 400. From 257 pixels on the longer side the factor is 1.
  const int64_t scale = std::max<int64_t>(1, 512 / std::max(rgb.size(0), rgb.size(1)));
  rgb = rgb.repeat_interleave(scale, 0).repeat_interleave(scale, 1);
  write_png(path, rgb);
}

// One member's history. The three vectors are filled together, so position i is the same row in
// each of them.
struct Series {
  std::vector<PLFLT> epoch, loss, miou;
};

// node → member (counting from 1) → series, in the order the rows come.
std::vector<std::pair<std::string, std::map<int64_t, Series>>> history_series(const fs::path& path) {
  std::vector<std::pair<std::string, std::map<int64_t, Series>>> nodes;
  for (const rssp::HistoryRow& row : rssp::read_history(path)) {
    // A linear search in a vector keeps the nodes in the order of their first row; a map keyed by
    // node id would sort them by name.
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.first == row.node_id; });
    if (it == nodes.end()) {
      nodes.emplace_back(row.node_id, std::map<int64_t, Series>{});
      it = std::prev(nodes.end());
    }
    // Creates the series on a member's first row. Since a row is appended at once, no series in
    // the result is empty, which draw_curves relies on.
    Series& s = it->second[row.forest_idx + 1];
    s.epoch.push_back(static_cast<PLFLT>(row.epoch));
    s.loss.push_back(row.loss);
    s.miou.push_back(row.metrics.miou);
  }
  return nodes;
}

void draw_curves(const fs::path& path, const std::string& node, const std::map<int64_t, Series>& members) {
  // The starting values keep both axes from having zero length, for instance when there is only
  // epoch 0 or when no loss is finite.
  double max_epoch = 1, max_loss = 1e-6;
  for (const auto& [m, s] : members) {
    for (double e : s.epoch) max_epoch = std::max(max_epoch, e);
    for (double l : s.loss) {
      // One infinite loss would otherwise stretch the axis without bound and flatten the other
      // curves.
      if (std::isfinite(l)) max_loss = std::max(max_loss, l);
    }
  }
  std::vector<Rgb> colours;
  // Colours go by a member's position in the map, not by its number; the loop below counts i in
  // the same order.
  for (std::size_t i = 0; i < members.size(); ++i) colours.push_back(class_colour(i + 1));
  draw_png(path, 900, 700, [&] {
    set_palette(colours);
    // Two panels, one above the other; each pladv(0) below moves on to the next one.
    plssub(1, 2);
    // The accessors spell out a reference as return type. Without it the lambda would return a
    // copy, and the reference held by the loop below would point to a destroyed vector.
    const std::array<std::pair<const char*, std::function<const std::vector<PLFLT>&(const Series&)>>, 2> panels = {{
        {"training loss", [](const Series& s) -> const std::vector<PLFLT>& { return s.loss; }},
        {"validation mIoU", [](const Series& s) -> const std::vector<PLFLT>& { return s.miou; }}}};
    for (std::size_t p = 0; p < panels.size(); ++p) {
      pladv(0);
      plvsta();
      plcol0(1);
      // The loss axis ends 5 % above the largest finite loss, the mIoU axis at 1; the 2 % on the
      // right leave room for the last points.
      plwind(0, max_epoch * 1.02, 0, p == 0 ? max_loss * 1.05 : 1.0);
      plbox("bcnst", 0, 0, "bcnstv", 0, 0);
      pllab("epoch", panels[p].first,
            p == 0 ? fmt::format("node '{}': training loss and validation mIoU per ensemble member", node).c_str() : "");
      std::size_t i = 0;
      for (const auto& [member, s] : members) {
        plcol0(16 + static_cast<PLINT>(i));
        plwidth(2.0);
        const std::vector<PLFLT>& y = panels[p].second(s);
        // PLplot's C functions may take pointers to non-const data, hence the casts.
        plline(static_cast<PLINT>(s.epoch.size()), const_cast<PLFLT*>(s.epoch.data()), const_cast<PLFLT*>(y.data()));
        plpoin(static_cast<PLINT>(s.epoch.size()), const_cast<PLFLT*>(s.epoch.data()), const_cast<PLFLT*>(y.data()), 17);
        // The member's number stands at the end of its curve and takes the place of a legend.
        plptex(s.epoch.back(), y.back(), 1, 0, -0.2, fmt::format("  {}", member).c_str());
        ++i;
      }
      // The width is PLplot state and would otherwise carry over to the frame of the next panel.
      plwidth(1.0);
    }
  });
}


// The bands (numbered from 0) whose wavelengths lie nearest to red, green and blue in nm.
std::array<int64_t, 3> bands_nearest(const std::vector<double>& wavelengths, const std::vector<double>& rgb_nm,
                                     const std::string& file) {
  if (rgb_nm.size() != 3) throw std::invalid_argument("rgb_nm takes three wavelengths in nm: red, green, blue");
  if (wavelengths.empty()) {
    throw std::invalid_argument("rgb_nm: '" + file + "' says nothing of its bands' wavelengths; choose them with bands");
  }
  std::array<int64_t, 3> bands{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Phrased as a negation so that NaN is refused along with zero and negative values.
    if (!(rgb_nm[i] > 0)) throw std::invalid_argument(fmt::format("rgb_nm: {} is not a wavelength in nm", rgb_nm[i]));
    // On a tie the earlier band wins: for 655 nm among 640, 650 and 660 the result is band 1. Two
    // targets may also end up at the same band.
    const auto nearest = std::min_element(wavelengths.begin(), wavelengths.end(), [&](double x, double y) {
      return std::abs(x - rgb_nm[i]) < std::abs(y - rgb_nm[i]);
    });
    bands[i] = nearest - wavelengths.begin();
  }
  return bands;
}

std::string safe_name(const std::string& node) {
  std::string s;
  // Works byte by byte: "root/left" becomes "root_left", so a node's name cannot lead out of the
  // output folder. The cast is needed because isalnum is undefined for negative char values.
  for (char c : node) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return s;
}

}  // namespace

std::vector<fs::path> draw_pictures(const PictureOptions& a) {
  if (a.pred.empty() && a.gt.empty() && a.data.empty() && a.history.empty()) {
    throw std::invalid_argument("nothing to draw: give pred, gt, data or history");
  }
  const fs::path out(a.out_dir);
  pipeline::prepare_output_dir(out);
  // No picture may be drawn over one of the inputs.
  const std::vector<std::pair<std::string, fs::path>> inputs = {
      {"pred", a.pred}, {"gt", a.gt}, {"data", a.data}, {"history", a.history}};
  // These names are fixed, so clashes with the inputs are found before anything is read or drawn.
  for (const char* name : {"prediction.png", "ground_truth.png", "errors.png", "false_colour.png"}) {
    utils::check_output_apart(std::string("the picture ") + name, out / name, inputs);
  }
  for (const auto& [what, input] : inputs) {
    const std::string name = fs::path(input).filename().string();
    // The names of the curve pictures depend on nodes that are not known until the history is
    // read. Hence a .png input in out_dir whose name starts with "curves_" is refused by its
    // pattern alone. A path without a folder part means the current directory, written as ".".
    if (!input.empty() && name.rfind("curves_", 0) == 0 && datasets::lower_extension(name) == ".png" &&
        utils::same_file(fs::path(input).parent_path().empty() ? fs::path(".") : fs::path(input).parent_path(), out)) {
      throw std::invalid_argument(what + " '" + input.string() + "' lies in out_dir under a name the training curves "
                                  "are drawn to: writing them would destroy it");
    }
  }
  std::vector<fs::path> written;
  std::optional<torch::Tensor> prediction, labels;
  int64_t h = 0, w = 0;
  if (!a.pred.empty()) {
    const auto source = datasets::SceneSource::open(a.pred);
    if (source->is_raster()) {
      prediction = source->read_band(1).to(torch::kLong);  // a GeoTIFF map: its first band
    } else {
      const auto& entries = source->variables();
      // The default name is used when no key is given, and the error message then mentions the
      // option that would choose another.
      std::string key = a.pred_key.empty() ? "prediction" : a.pred_key;
      if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == key; })) {
        throw std::invalid_argument("'" + a.pred + "' has no variable '" + key + "'" +
                                    (a.pred_key.empty() ? " (name it with pred_key)" : ""));
      }
      prediction = source->read(key).to(torch::kLong);
      if (prediction->dim() != 2) throw std::invalid_argument("variable '" + key + "' of '" + a.pred + "' is not a map (H, W)");
    }
    // Kept for the label map below, which is then requested in the same size as the prediction.
    h = prediction->size(0);
    w = prediction->size(1);
  }
  if (!a.gt.empty()) {
    const auto source = datasets::SceneSource::open(a.gt);
    std::optional<std::string> key;
    if (!a.labels_key.empty()) key = a.labels_key;
    // Without a prediction the size has to come from the label source itself: a raster's shape, or
    // that of a two-dimensional variable, restricted to labels_key if one is given.
    if (h == 0) {
      for (const auto& e : source->variables()) {
        if (source->is_raster() || (e.shape.size() == 2 && (!key || e.name == *key))) {
          h = e.shape[0];
          w = e.shape[1];
        }
      }
    }
    labels = datasets::load_label_map(*source, key, h, w).first;
  }
  std::vector<int64_t> classes;
  // Both maps share one class list, so a class has the same colour in both pictures. A prediction
  // with {1, 3} and labels with {2, 3} give {1, 2, 3}. Values of 0 or below are left out and
  // appear as unlabelled.
  for (const auto* map : {&prediction, &labels}) {
    if (!*map) continue;
    const torch::Tensor present = std::get<0>(torch::_unique((**map).masked_select((**map).gt(0)), true));
    for (int64_t i = 0; i < present.numel(); ++i) classes.push_back(present[i].item<int64_t>());
  }
  std::sort(classes.begin(), classes.end());
  // unique removes adjacent duplicates and no others, so the sort has to come first.
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());

  if (prediction) {
    draw_class_map(out / "prediction.png", *prediction, classes, fmt::format("prediction ({} x {})", h, w));
    written.push_back(out / "prediction.png");
  }
  if (labels) {
    draw_class_map(out / "ground_truth.png", *labels, classes, "ground truth");
    written.push_back(out / "ground_truth.png");
  }
  if (prediction && labels) {
    torch::Tensor errors = torch::zeros_like(*labels);  // 0 unlabelled
    // Both masks require a label above 0; where there is none the pixel stays 0, whatever was
    // predicted, and does not enter the accuracy.
    errors.masked_fill_(labels->gt(0).logical_and(prediction->eq(*labels)), 1);
    errors.masked_fill_(labels->gt(0).logical_and(prediction->ne(*labels)), 2);
    const int64_t correct = errors.eq(1).sum().item<int64_t>();
    const int64_t wrong = errors.eq(2).sum().item<int64_t>();
    // With 90 correct and 10 wrong pixels this is 0.9; a map without labelled pixels gives 0 and
    // no division by zero.
    const double oa = correct + wrong > 0 ? static_cast<double>(correct) / static_cast<double>(correct + wrong) : 0.0;
    draw_index_map(out / "errors.png", errors, {{{40, 40, 40}}, {{46, 160, 67}}, {{214, 39, 40}}},
                   {"unlabelled", fmt::format("correct ({})", correct), fmt::format("wrong ({})", wrong)},
                   fmt::format("errors on labelled pixels: OA {:.4f}", oa));
    written.push_back(out / "errors.png");
  }
  if (!a.data.empty()) {
    const datasets::SceneCube cube = datasets::load_scene_cube(
        *datasets::SceneSource::open(a.data),
        a.data_key.empty() ? std::nullopt : std::optional<std::string>(a.data_key), false);
    const torch::Tensor& data = cube.data;
    const int64_t b = data.size(0);
    // The default takes bands at 25, 13 and 7 % of the spectrum: 50, 26 and 14 of 200. The integer
    // division rounds down, so the indices stay below b even for a cube of a few bands.
    std::array<int64_t, 3> bands = {b * 25 / 100, b * 13 / 100, b * 7 / 100};
    if (!a.bands.empty() && !a.rgb_nm.empty()) throw std::invalid_argument("give bands or rgb_nm, not both");
    if (!a.rgb_nm.empty()) {
      bands = bands_nearest(cube.raster.wavelengths_nm, a.rgb_nm, a.data);
    } else if (!a.bands.empty()) {
      if (a.bands.size() != 3) throw std::invalid_argument("bands takes three band indices: red, green, blue");
      for (std::size_t i = 0; i < 3; ++i) {
        // Checked here because the indices go straight into data[b], where a negative one would
        // count from the end.
        if (a.bands[i] < 0 || a.bands[i] >= b) {
          throw std::invalid_argument(fmt::format("bands: band {} is outside 0 … {}", a.bands[i], b - 1));
        }
        bands[i] = a.bands[i];
      }
    }
    write_false_colour(out / "false_colour.png", data, bands);
    // Wavelengths are printed when there is one for each band; otherwise the lookups by band index
    // could read past the list.
    if (cube.raster.wavelengths_nm.size() == static_cast<std::size_t>(b)) {
      const auto& nm = cube.raster.wavelengths_nm;
      println(fmt::format("False colour from bands {}, {}, {} ({:.1f}, {:.1f}, {:.1f} nm: red, green, blue)", bands[0],
                          bands[1], bands[2], nm[bands[0]], nm[bands[1]], nm[bands[2]]));
    } else {
      println(fmt::format("False colour from bands {}, {}, {} (red, green, blue)", bands[0], bands[1], bands[2]));
    }
    written.push_back(out / "false_colour.png");
  }
  if (!a.history.empty()) {
    // One picture per node, in the order in which the nodes first appear in the history.
    for (const auto& [node, members] : history_series(a.history)) {
      const fs::path file = out / ("curves_" + safe_name(node) + ".png");
      draw_curves(file, node, members);
      written.push_back(file);
    }
  }
  println("Pictures written:");
  for (const auto& p : written) println("  " + p.string());
  return written;
}

}  // namespace tovra::pictures
