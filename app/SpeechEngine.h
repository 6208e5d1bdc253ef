#pragma once
// What the transcription service needs from the speech engine: fetch a model variant into a folder,
// bring up an engine for that folder, transcribe one array with it. VeltranSpeechEngines is the real
// one; tests substitute fakes. Every call blocks and runs on the service's worker thread; an engine
// instance is used by one transcription at a time.

#include "engine/Veltran.h"
#include "engine/decoding/DecodingOptions.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace parlavo {

// One loaded model, ready to transcribe.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The text of every result, in order. Throws the engine's errors; a stop request ends it early.
  virtual std::vector<std::string> transcribe(std::span<const float> audioArray,
                                              const veltran::DecodingOptions& options, std::stop_token stop) = 0;
};

// Where a variant comes from: repository, service endpoint.
struct ModelSource {
  std::string repository;
  std::string endpoint;
};

class SpeechEngines {
 public:
  using ProgressCallback = std::function<void(double fractionCompleted)>;
  virtual ~SpeechEngines() = default;
  // The local folder of the variant's files, fetching what is missing below `downloadBase`. Progress
  // reports may come from any thread. Throws with a message the user can act on.
  virtual std::filesystem::path download(const std::string& variant, const std::filesystem::path& downloadBase,
                                         const ModelSource& source, const ProgressCallback& progress,
                                         std::stop_token stop) = 0;
  // An engine with the folder's models loaded and prewarmed, computing with `precision`; a tokenizer
  // missing from the folder comes from the source's service. Throws with a message the user can act on.
  virtual std::shared_ptr<SpeechEngine> create(const std::filesystem::path& modelFolder, const ModelSource& source,
                                               veltran::ComputePrecision precision) = 0;
};

// The Veltran engine: class-level download and creation from the folder.
class VeltranSpeechEngines final : public SpeechEngines {
 public:
  std::filesystem::path download(const std::string& variant, const std::filesystem::path& downloadBase,
                                 const ModelSource& source, const ProgressCallback& progress,
                                 std::stop_token stop) override;
  std::shared_ptr<SpeechEngine> create(const std::filesystem::path& modelFolder, const ModelSource& source,
                                       veltran::ComputePrecision precision) override;
};

}  // namespace parlavo
