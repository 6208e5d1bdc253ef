// The mel_spectrogram kind: Whisper's log-mel spectrogram of one window of 16 kHz audio.
// STFT (n_fft 400, hop 160, periodic Hann, centred with reflect padding, last frame dropped) through one
// batched FFTW plan made at load, power spectrum, mel filter bank by sgemm, log10 with the (max − 8)
// floor and the (x + 4) / 4 scaling. Buffers are allocated per prediction: one prediction per 30 s
// window makes that cost negligible, and it keeps concurrent predictions independent.
#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "engine-support/ModelKinds.h"

namespace quorvane::runtime {
namespace {

constexpr int kFftSize = 400;
constexpr int kFrequencyBins = kFftSize / 2 + 1;  // 201
constexpr int kHopLength = 160;
constexpr int kPadding = kFftSize / 2;
constexpr float kPowerFloor = 1e-10f;
constexpr float kDynamicRangeLog10 = 8.0f;
const char* const kAudio = "audio";
const char* const kFeatures = "melspectrogram_features";

// FFTW's planner is not thread-safe; plan creation and destruction take this lock. Executing a plan
// on new arrays is thread-safe.
std::mutex& fftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

template <typename T>
struct FftwBuffer {
  explicit FftwBuffer(size_t count) : data(static_cast<T*>(fftwf_malloc(count * sizeof(T)))) {
    if (!data) throw std::bad_alloc();
  }
  ~FftwBuffer() { fftwf_free(data); }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
  T* data;
};

class MelSpectrogramModel final : public RuntimeModel {
 public:
  explicit MelSpectrogramModel(const ModelSource& source) : RuntimeModel(source) {
    nMels_ = source.hyperParameter("n_mels");
    const auto& audioShape = source.description.inputDescriptionsByName.count(kAudio)
                                 ? source.description.inputDescriptionsByName.at(kAudio).shapeConstraint
                                 : std::nullopt;
    samples_ = audioShape && audioShape->size() == 1 ? (*audioShape)[0] : 0;
    if (samples_ <= kPadding) throw MLModelError(source.descriptionFile, "input audio must be one dimension above 200 samples");
    frames_ = samples_ / kHopLength;
    source.requireInput(kAudio, {samples_});
    source.requireOutput(kFeatures, {1, nMels_, 1, frames_});
    filters_ = source.weights->floats("mel_filters", {nMels_, kFrequencyBins});
    for (int n = 0; n < kFftSize; ++n)
      window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));

    FftwBuffer<float> in(static_cast<size_t>(frames_) * kFftSize);
    FftwBuffer<fftwf_complex> out(static_cast<size_t>(frames_) * kFrequencyBins);
    int size = kFftSize;
    std::lock_guard lock(fftwPlannerMutex());
    plan_ = fftwf_plan_many_dft_r2c(1, &size, frames_, in.data, nullptr, 1, kFftSize, out.data, nullptr, 1,
                                    kFrequencyBins, FFTW_ESTIMATE);
    if (!plan_) throw MLModelError(source.descriptionFile, "cannot plan the FFT");
  }

  ~MelSpectrogramModel() override {
    std::lock_guard lock(fftwPlannerMutex());
    fftwf_destroy_plan(plan_);
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    std::vector<float> converted;
    const float* audio = floatsOf(*inputs.featureValue(kAudio), converted);
    const size_t frames = static_cast<size_t>(frames_);

    FftwBuffer<float> windowed(frames * kFftSize);
    for (size_t f = 0; f < frames; ++f) {
      float* frame = windowed.data + f * kFftSize;
      for (int n = 0; n < kFftSize; ++n) frame[n] = paddedSample(audio, static_cast<int>(f) * kHopLength + n) * window_[n];
    }
    FftwBuffer<fftwf_complex> spectrum(frames * kFrequencyBins);
    fftwf_execute_dft_r2c(plan_, windowed.data, spectrum.data);

    std::vector<float> power(frames * kFrequencyBins);
    for (size_t i = 0; i < power.size(); ++i)
      power[i] = spectrum.data[i][0] * spectrum.data[i][0] + spectrum.data[i][1] * spectrum.data[i][1];
    std::vector<float> mel(static_cast<size_t>(nMels_) * frames);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels_, frames_, kFrequencyBins, 1.0f, filters_.data(),
                kFrequencyBins, power.data(), kFrequencyBins, 0.0f, mel.data(), frames_);
    scaleLogMel(mel);

    auto output = makeOutput(kFeatures);
    storeFloats(*output, mel.data(), mel.size());
    MLFeatureProvider outputs;
    outputs.set(kFeatures, std::move(output));
    return outputs;
  }

 private:
  // Sample i of the audio centred by kPadding reflected samples on each side.
  float paddedSample(const float* audio, int i) const {
    int j = i - kPadding;
    if (j < 0) j = -j;
    if (j >= samples_) j = 2 * (samples_ - 1) - j;
    return audio[j];
  }

  static void scaleLogMel(std::vector<float>& mel) {
    float highest = -INFINITY;
    for (float& value : mel) {
      value = std::log10(std::max(value, kPowerFloor));
      highest = std::max(highest, value);
    }
    const float floor = highest - kDynamicRangeLog10;
    for (float& value : mel) value = (std::max(value, floor) + 4.0f) / 4.0f;
  }

  int nMels_ = 0;
  int samples_ = 0;
  int frames_ = 0;
  std::vector<float> filters_;
  float window_[kFftSize];
  fftwf_plan plan_ = nullptr;
};

}  // namespace

std::shared_ptr<MLModel> makeMelSpectrogramModel(const ModelSource& source) {
  return std::make_shared<MelSpectrogramModel>(source);
}

}  // namespace quorvane::runtime
