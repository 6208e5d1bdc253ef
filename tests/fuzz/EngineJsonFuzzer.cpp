// Fuzzes the engine's JSON documents. The first byte picks the document, the rest is its text:
// decoding options (read, written back and turned into sample ranges) or a transcription result (read,
// then written as JSON, SRT and WebVTT, formatted, and merged with itself as sharded runs do).
#include <exception>
#include <memory>

#include "FuzzSupport.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/results/ResultWriters.h"
#include "engine/results/TextUtilities.h"
#include "engine/results/TranscriptionResult.h"

namespace {

constexpr int64_t kContentFrames = 480000;  // a 30-second file

void readDecodingOptions(std::string_view text) {
  auto options = veltran::decodeJSON<veltran::DecodingOptions>(text);
  (void)veltran::toJSON(options).dump();
  options.prepareSeekClips(kContentFrames);
}

void readResult(std::string_view text) {
  auto result = veltran::decodeJSON<std::shared_ptr<veltran::TranscriptionResult>>(text);
  const std::string folder = fuzzsupport::scratchFolder().string();
  veltran::WriteJSON(folder).write(*result, "result");
  veltran::WriteSRT(folder).write(*result, "result");
  veltran::WriteVTT(folder).write(*result, "result");
  veltran::TranscriptionUtilities::formatSegments(result->segments.get(), true);
  (void)result->timingReport();
  auto merged = veltran::mergeTranscriptionResults({result, nullptr, result});
  for (const auto& segment : merged->segments.get())
    if (segment.words) veltran::findLongestCommonPrefix(*segment.words, *segment.words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzsupport::asText(data + 1, size - 1);
  try {
    if (data[0] % 2 == 0)
      readDecodingOptions(text);
    else
      readResult(text);
  } catch (const std::exception&) {
    // Decoding errors and refused clip timestamps are the expected answers to bad documents.
  }
  return 0;
}
