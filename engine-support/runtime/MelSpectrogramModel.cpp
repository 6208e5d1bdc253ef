// The mel_spectrogram kind: Whisper's log-mel spectrogram of one window of 16 kHz audio.
// STFT (n_fft 400, hop 160, periodic Hann, centred with reflect padding, last frame dropped) through one
// single-frame FFTW plan made at load, frames split over ThreadTeam::shared() and each windowed,
// transformed and squared in cache; mel filter bank by sgemm, log10 with the (max − 8) floor and the
// (x + 4) / 4 scaling. The power and mel buffers come from a pool owned by the model, one set per
// concurrent prediction.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "engine-support/kernels/MatrixProduct.h"
#include "engine-support/kernels/ScratchPool.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine-support/kernels/ThreadTeam.h"
#include "engine-support/runtime/ModelKinds.h"

namespace quorvane::runtime {
namespace {

constexpr int kFftSize = 400;
constexpr int kFrequencyBins = kFftSize / 2 + 1;  // 201
constexpr int kHopLength = 160;
constexpr int kPadding = kFftSize / 2;
constexpr float kPowerFloor = 1e-10f;
constexpr float kDynamicRangeLog10 = 8.0f;
constexpr float kLog10e = 0.434294481903251828f;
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

struct MelScratch {
  std::vector<float> power;  // [frames, frequency bins]
  std::vector<float> mel;    // [n_mels, frames]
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
    requireInput(source, kAudio, {samples_}, Elements::anyFloat);
    requireOutput(source, kFeatures, {1, nMels_, 1, frames_}, Elements::anyFloat);
    filters_ = source.weights->floats("mel_filters", {nMels_, kFrequencyBins});
    for (int n = 0; n < kFftSize; ++n)
      window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));

    // Planned on SIMD-aligned arrays, as the 64-byte aligned frame buffers it later runs on are.
    FftwBuffer<float> in(kFftSize);
    FftwBuffer<fftwf_complex> out(kFrequencyBins);
    std::lock_guard lock(fftwPlannerMutex());
    plan_ = fftwf_plan_dft_r2c_1d(kFftSize, in.data, out.data, FFTW_ESTIMATE);
    if (!plan_) throw MLModelError(source.descriptionFile, "cannot plan the FFT");
    kernels::prepare(filterProduct());
    // One spectrogram of silence now starts the thread team and leaves a touched scratch set in the
    // pool; otherwise the first window's spectrogram takes twice as long as the rest.
    const std::vector<float> silence(static_cast<size_t>(samples_), 0.0f);
    logMel(silence.data(), *leaseScratch());
  }

  ~MelSpectrogramModel() override {
    std::lock_guard lock(fftwPlannerMutex());
    fftwf_destroy_plan(plan_);
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    std::vector<float> converted;
    const float* audio = floatsOf(*inputs.featureValue(kAudio), converted);
    auto lease = leaseScratch();
    MelScratch& s = *lease;
    logMel(audio, s);

    auto output = makeOutput(kFeatures);
    storeFloats(*output, s.mel.data(), s.mel.size());
    MLFeatureProvider outputs;
    outputs.set(kFeatures, std::move(output));
    return outputs;
  }

 private:
  ScratchPool<MelScratch>::Lease leaseScratch() {
    return scratchPool_.lease([this] {
      const size_t frames = static_cast<size_t>(frames_);
      return std::make_unique<MelScratch>(
          MelScratch{std::vector<float>(frames * kFrequencyBins), std::vector<float>(frames * nMels_)});
    });
  }

  // s.mel = the log-mel spectrogram of samples_ samples of audio.
  void logMel(const float* audio, MelScratch& s) const {
    ThreadTeam::shared().run(static_cast<size_t>(frames_),
                             [&](size_t first, size_t end) { powerSpectra(audio, first, end, s.power.data()); },
                             ThreadTeam::Then::sleep);
    kernels::multiply(filterProduct(), filters_.data(), s.power.data(), nullptr, s.mel.data());
    scaleLogMel(s.mel);
  }

  // mel [n_mels, frames] = filters [n_mels, bins] · powerᵀ, in float32 on every compute unit.
  kernels::ProductShape filterProduct() const {
    const size_t frames = static_cast<size_t>(frames_);
    return {.rows = static_cast<size_t>(nMels_), .inner = kFrequencyBins, .cols = frames, .aStride = kFrequencyBins,
            .bStride = kFrequencyBins, .cStride = frames, .bTransposed = true};
  }

  // Sample i of the audio centred by kPadding reflected samples on each side.
  float paddedSample(const float* audio, int i) const {
    int j = i - kPadding;
    if (j < 0) j = -j;
    if (j >= samples_) j = 2 * (samples_ - 1) - j;
    return audio[j];
  }

  // Rows [first, end) of the power spectrum [frames, frequency bins].
  void powerSpectra(const float* audio, size_t first, size_t end, float* power) const {
    alignas(64) float frame[kFftSize];
    alignas(64) fftwf_complex spectrum[kFrequencyBins];
    for (size_t f = first; f < end; ++f) {
      const int start = static_cast<int>(f) * kHopLength;  // in padded samples
      if (start >= kPadding && start - kPadding + kFftSize <= samples_)
        for (int n = 0; n < kFftSize; ++n) frame[n] = audio[start - kPadding + n] * window_[n];
      else
        for (int n = 0; n < kFftSize; ++n) frame[n] = paddedSample(audio, start + n) * window_[n];
      fftwf_execute_dft_r2c(plan_, frame, spectrum);
      float* row = power + f * kFrequencyBins;
      // Without the pragma the compiler leaves this loop scalar for the x86-64 baseline (pairs to split).
#pragma omp simd
      for (int k = 0; k < kFrequencyBins; ++k) row[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    }
  }

  static void scaleLogMel(std::vector<float>& mel) {
    float* values = mel.data();
    const size_t count = mel.size();
#pragma omp simd
    for (size_t i = 0; i < count; ++i) values[i] = std::max(values[i], kPowerFloor);
    ops::log(mel, mel);
    float highest = -INFINITY;
#pragma omp simd reduction(max : highest)
    for (size_t i = 0; i < count; ++i) {
      values[i] *= kLog10e;
      highest = std::max(highest, values[i]);
    }
    const float floor = highest - kDynamicRangeLog10;
#pragma omp simd
    for (size_t i = 0; i < count; ++i) values[i] = (std::max(values[i], floor) + 4.0f) / 4.0f;
  }

  int nMels_ = 0;
  int samples_ = 0;
  int frames_ = 0;
  std::vector<float> filters_;
  float window_[kFftSize];
  fftwf_plan plan_ = nullptr;
  ScratchPool<MelScratch> scratchPool_;
};

}  // namespace

std::shared_ptr<MLModel> makeMelSpectrogramModel(const ModelSource& source) {
  return std::make_shared<MelSpectrogramModel>(source);
}

}  // namespace quorvane::runtime
