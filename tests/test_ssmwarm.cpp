/*
 * Trains the spectral encoder on a tiny scene and checks the printed report, the saved weights and
 * the refusal of unusable input. The fixture builds the scene and a temporary folder for each
 * test, and its run helper seeds the generator, captures the output and returns both encoder and
 * text. Validation falls on every tenth epoch, so the epoch counts chosen here decide whether a
 * test sees no validation, one or two.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <regex>

#include "scenes.h"
#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/rssp/ssmwarm.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::rssp;
using tovra::testing::capture;
using tovra::testing::lines_of;
using tovra::testing::TempDir;

class PretrainTest : public ::testing::Test {
 protected:
  void SetUp() override { scene_ = tovra::testing::tiny_scene(32, 32, 6, 3, 0.05); }

  PretrainSSMOptions options(int64_t epochs) const {
    PretrainSSMOptions o;
    o.d_model = 8;
    o.d_state = 4;
    o.epochs = epochs;
    o.batch_size = 16;
    o.lr = 0.01;
    o.device = "cpu";
    o.save_path = (dir_ / "ssm.pt").string();
    return o;
  }

  // Seeds right before training, so that two runs with the same seed start from the same weights
  // and draws. The optional lets the lambda hand over the encoder without one being built
  // beforehand.
  std::pair<tovra::models::SpectralSSMEncoder, std::string> run(const PretrainSSMOptions& o, int64_t seed = 7) {
    torch::manual_seed(seed);
    std::optional<tovra::models::SpectralSSMEncoder> encoder;
    const auto out = capture([&] {
      encoder = pretrain_ssm(scene_.data, scene_.labels, scene_.train_coords, scene_.val_coords, o);
    });
    return {*encoder, out.out};
  }

  tovra::testing::TinyScene scene_;
  TempDir dir_;
};

TEST_F(PretrainTest, PrintsTheHeaderEpochLinesAndClosingLine) {
  const auto [encoder, out] = run(options(20));
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== Pre-training SSM Encoder ===");
  EXPECT_EQ(lines[2], "    d_model=8  d_state=4  epochs=20  batch_size=16");
  EXPECT_EQ(lines[3], "    Train pixels: " + std::to_string(scene_.train_coords.size(0)) +
                          "  |  Val pixels: " + std::to_string(scene_.val_coords.size(0)));
  const std::regex epoch_line(R"(  Epoch   (10|20) \| Loss: \d+\.\d{4} \| Val Acc: [01]\.\d{4} \| LR: \d\.\de-0\d)");
  EXPECT_TRUE(std::regex_match(lines[4], epoch_line)) << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], epoch_line)) << lines[5];
  // The line of epoch 10 still shows the configured rate of 0.01.
  EXPECT_NE(lines[4].find("LR: 1.0e-02"), std::string::npos);
  EXPECT_EQ(lines[6], "");
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(SSM pre-trained \| Best Val Acc: [01]\.\d{4} \| Saved → .*ssm\.pt)")))
      << lines[7];
}

TEST_F(PretrainTest, SavesTheBestStateAndAnEqualLaterAccuracyKeepsTheEarlierOne) {
  // Three well separated classes: validation is perfect at epochs 10 and 20.
  const auto [at10, out10] = run(options(10));
  // Writes to the same path as the run before, so the file read below comes from the 20-epoch run.
  // The comparison needs the first ten epochs of both runs to be identical, so nothing in them may
  // depend on the total number of epochs.
  const auto [at20, out20] = run(options(20));
  ASSERT_NE(out20.find("Val Acc: 1.0000"), std::string::npos) << out20;
  ASSERT_EQ(std::count(out20.begin(), out20.end(), '\n'), 8);
  // Epoch 20 must tie with epoch 10 for the test to mean anything: if a tie replaced the best
  // state, the weights of epoch 20 would be returned and the comparison below would fail.
  ASSERT_NE(lines_of(out20)[5].find("Val Acc: 1.0000"), std::string::npos);
  // The 20-epoch run returns and saves the state of its epoch 10.
  const auto saved = tovra::io::load_state_dict_file(dir_ / "ssm.pt");
  for (const auto& item : tovra::io::state_dict(*at10)) {
    EXPECT_TRUE(torch::equal(item.value(), tovra::io::state_dict(*at20)[item.key()])) << item.key();
    EXPECT_TRUE(torch::equal(item.value(), saved[item.key()])) << item.key();
  }
  // A rebuilt encoder of the same widths loads the file.
  tovra::models::SpectralSSMEncoder rebuilt(8, 4);
  EXPECT_NO_THROW(tovra::io::load_state_dict(*rebuilt, saved));
}

TEST_F(PretrainTest, WithoutValidationTheFinalStateIsSaved) {
  // Both counts stay below the first validation at epoch 10. With 0 epochs the state that is saved
  // is the untrained one.
  for (int64_t epochs : {0, 3}) {
    const auto [encoder, out] = run(options(epochs));
    EXPECT_EQ(lines_of(out).size(), 6u) << out;  // header, empty line, closing line
    EXPECT_NE(out.find("Best Val Acc: 0.0000"), std::string::npos);
    const auto saved = tovra::io::load_state_dict_file(dir_ / "ssm.pt");
    for (const auto& item : tovra::io::state_dict(*encoder)) {
      EXPECT_TRUE(torch::equal(item.value(), saved[item.key()])) << item.key();
    }
  }
}

TEST_F(PretrainTest, AllValidationsAtZeroKeepTheFinalState) {
  // Validation pixels carry a class the head never sees in training.
  torch::Tensor labels = scene_.labels.clone();
  // The row and column vectors are paired element by element, so exactly the validation pixels
  // change. Training labels stay as they were, and the clone protects the fixture's scene.
  labels.index_put_({scene_.val_coords.select(1, 0), scene_.val_coords.select(1, 1)}, 9);
  PretrainSSMOptions o = options(10);
  // Makes room for label 9, which the scene's own classes do not reach.
  o.num_classes = 10;
  torch::manual_seed(7);
  std::optional<tovra::models::SpectralSSMEncoder> encoder;
  const auto out = capture([&] { encoder = pretrain_ssm(scene_.data, labels, scene_.train_coords, scene_.val_coords, o); });
  EXPECT_NE(out.out.find("Val Acc: 0.0000"), std::string::npos);
  EXPECT_NE(out.out.find("Best Val Acc: 0.0000"), std::string::npos);
  const auto saved = tovra::io::load_state_dict_file(dir_ / "ssm.pt");
  for (const auto& item : tovra::io::state_dict(**encoder)) {
    EXPECT_TRUE(torch::equal(item.value(), saved[item.key()])) << item.key();
  }
}

TEST_F(PretrainTest, MissingPixelsAreValueErrorsNotDivisionsByZero) {
  const torch::Tensor none = torch::zeros({0, 2}, torch::kLong);
  EXPECT_THROW(pretrain_ssm(scene_.data, scene_.labels, none, scene_.val_coords, options(1)), std::invalid_argument);
  // Ten epochs make a validation due, so an empty validation set is an error here.
  EXPECT_THROW(pretrain_ssm(scene_.data, scene_.labels, scene_.train_coords, none, options(10)), std::invalid_argument);
  // One epoch needs no validation, so the empty set passed with these options is acceptable and
  // the batch size is left as the reason for the exception.
  PretrainSSMOptions zero_batch = options(1);
  zero_batch.batch_size = 0;
  EXPECT_THROW(pretrain_ssm(scene_.data, scene_.labels, scene_.train_coords, none, zero_batch), std::invalid_argument);
  // Below ten epochs no validation is due, so none is needed.
  EXPECT_NO_THROW(capture([&] { pretrain_ssm(scene_.data, scene_.labels, scene_.train_coords, none, options(2)); }));
}

TEST_F(PretrainTest, AFailedSaveLeavesNoFile) {
  PretrainSSMOptions o = options(1);
  // The parent folder does not exist, and saving must fail rather than create it.
  o.save_path = (dir_ / "missing" / "ssm.pt").string();
  EXPECT_THROW(capture([&] { pretrain_ssm(scene_.data, scene_.labels, scene_.train_coords, scene_.val_coords, o); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Counts the entries of the temporary folder: a partly written or temporary file left behind by
  // the failed save would make it nonzero.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}

}  // namespace
