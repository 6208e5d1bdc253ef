// The log-mel spectrogram kind: silence, a pure tone, and a direct DFT computation of the same formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "engine-support/runtime/MLModel.h"
#include "support/TestModels.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {

// A real 400-point DFT has 400 / 2 + 1 = 201 distinct bins, spaced 16000 / 400 = 40 Hz apart.
constexpr int kSampleRate = 16000, kFft = 400, kHop = 160, kBins = 201;

// Each test writes a small model with load and runs audio through it with logMel. The output is
// {1, bands, 1, frames}, so band b of frame f lies at b × frames + f.
class MelSpectrogramModelTest : public ::testing::Test {
 protected:
  // The first tensor is the filter bank, stored band by band with 201 weights each. A non-empty
  // filters replaces the random bank whole and must therefore hold nMels × 201 values; it is used
  // as given, without the fabs.
  std::shared_ptr<quorvane::MLModel> load(const testmodels::Dimensions& dims, std::vector<float> filters = {}) {
    auto tensors = testmodels::randomWeights("mel_spectrogram", dims, 3);
    for (auto& value : tensors[0].values) value = std::fabs(value);  // filter banks are non-negative
    if (!filters.empty()) tensors[0].values = std::move(filters);
    return quorvane::MLModel::load(testmodels::writeModel(folder.path(), "mel_spectrogram", dims, tensors));
  }

  // The audio goes in as a one-dimensional float32 array. Callers pass as many samples as the
  // model's dimensions call for.
  static std::shared_ptr<MLMultiArray> logMel(quorvane::MLModel& model, const std::vector<float>& samples) {
    auto audio = std::make_shared<MLMultiArray>(std::vector<int>{static_cast<int>(samples.size())}, MLMultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), audio->data<float>());
    return model.prediction(quorvane::MLFeatureProvider({{"audio", audio}}), {}).featureValue("melspectrogram_features");
  }

  // Holds the written model files. As a fixture member it outlives the local models of a test
  // body.
  testmodels::TempFolder folder;
};

TEST_F(MelSpectrogramModelTest, SilenceIsTheFloorEverywhereAtFullSize) {
  testmodels::Dimensions dims;
  dims.nMels = 80;
  // One unit of audioCtx stands for two frames of 160 samples: 1500 × 2 × 160 = 480000.
  dims.audioCtx = 1500;  // 480000 samples, 3000 frames
  auto model = load(dims);
  auto mel = logMel(*model, std::vector<float>(480000, 0.0f));
  ASSERT_EQ(mel->shape(), (std::vector<int>{1, 80, 1, 3000}));
  const float* values = mel->data<float>();
  // log10(1e-10) = -10 everywhere, so the floor is not reached and (x + 4) / 4 = -1.5.
  EXPECT_TRUE(std::all_of(values, values + mel->count(), [](float v) { return v == -1.5f; }));
}

TEST_F(MelSpectrogramModelTest, PureTonePeaksInItsFrequencyBin) {
  testmodels::Dimensions dims;
  dims.nMels = kBins;  // one band per FFT bin, so the band index is the bin index
  dims.audioCtx = 50;  // one second
  // Row b has its single 1 in column b, so each band passes on the power of one bin unchanged.
  std::vector<float> identity(kBins * kBins, 0.0f);
  for (int b = 0; b < kBins; ++b) identity[b * kBins + b] = 1.0f;
  auto model = load(dims, identity);
  const float frequency = 1000.0f;  // bin 1000 / (16000 / 400) = 25
  std::vector<float> tone(static_cast<size_t>(dims.samples()));
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / kSampleRate));
  auto mel = logMel(*model, tone);
  // One second gives 16000 / 160 = 100 frames.
  const int frames = mel->shape()[3];
  // Frame 0 is centred on the first sample, where reflect padding folds the sine and smears its peak.
  for (int frame = 1; frame < frames; ++frame) {
    // The search keeps the lower band on a tie, since only a strictly larger value replaces the
    // best.
    int best = 0;
    for (int band = 1; band < kBins; ++band)
      if (mel->data<float>()[band * frames + frame] > mel->data<float>()[best * frames + frame]) best = band;
    EXPECT_EQ(best, 25) << "frame " << frame;
  }
}

// The formula computed directly: reflect padding, periodic Hann, DFT per bin in double precision.
std::vector<double> directLogMel(const std::vector<float>& audio, const std::vector<float>& filters, int mels) {
  // The frame count is the sample count over the hop, 3200 / 160 = 20; no frame is centred on the
  // end of the audio.
  const int n = static_cast<int>(audio.size()), frames = n / kHop;
  std::vector<double> mel(static_cast<size_t>(mels) * frames, 0.0);
  for (int f = 0; f < frames; ++f) {
    std::vector<double> power(kBins);
    for (int k = 0; k < kBins; ++k) {
      double re = 0, im = 0;
      for (int t = 0; t < kFft; ++t) {
        // The window is centred on sample f × 160: t = 200 gives exactly that sample, and frame 0
        // starts at -200.
        int j = f * kHop + t - kFft / 2;
        // Reflection does not repeat the edge sample: -1 reads sample 1, and with n = 3200, index
        // 3200 reads 3198. One fold is enough because the audio is longer than half a window.
        j = j < 0 ? -j : (j >= n ? 2 * (n - 1) - j : j);
        // Dividing by kFft rather than kFft - 1 is what makes the window periodic.
        double sample = audio[j] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / kFft));
        re += sample * std::cos(2 * std::numbers::pi * k * t / kFft);
        im -= sample * std::sin(2 * std::numbers::pi * k * t / kFft);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < mels; ++m)
      for (int k = 0; k < kBins; ++k) mel[m * frames + f] += filters[m * kBins + k] * power[k];
  }
  double highest = -1e300;
  // The assignment inside max stores each logarithm while the maximum is found. This pass must
  // finish before the next, because the floor depends on the highest value of all bands and
  // frames.
  for (auto& v : mel) highest = std::max(highest, v = std::log10(std::max(v, 1e-10)));
  // Values more than 8 below the maximum are raised to that floor. With a maximum of 2, a -10
  // becomes -6 and ends as (-6 + 4) / 4 = -0.5.
  for (auto& v : mel) v = (std::max(v, highest - 8.0) + 4.0) / 4.0;
  return mel;
}

TEST_F(MelSpectrogramModelTest, MatchesDirectComputation) {
  testmodels::Dimensions dims;  // 3200 samples, 20 frames, 8 bands
  // The same non-negative filters go to the model and to the direct computation, so a difference
  // can only come from the transform.
  std::vector<float> filters = testmodels::randomWeights("mel_spectrogram", dims, 4)[0].values;
  for (auto& value : filters) value = std::fabs(value);
  auto model = load(dims, filters);
  std::mt19937 generator(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(static_cast<size_t>(dims.samples()));
  for (auto& sample : audio) sample = noise(generator);
  auto mel = logMel(*model, audio);
  auto expected = directLogMel(audio, filters, dims.nMels);
  ASSERT_EQ(mel->count(), expected.size());
  // The bound is absolute and applies after the division by 4, so it allows 8e-5 in the base-10
  // logarithm.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(mel->data<float>()[i], expected[i], 2e-5) << i;
}

}  // namespace
