/*
 * Creates each stage's signposter on first use as a function-local static, so the reference that
 * ScopedSignpost stores stays valid between calls. The signposters share one subsystem and differ
 * by category.
 */
#include "engine/common/Profiling.h"

namespace veltran::profiling {
namespace {
constexpr const char* kSubsystem = "com.quorvane.veltran";
}

const quorvane::Signposter& audioEncoding() {
  static const quorvane::Signposter signposter{kSubsystem, "AudioEncoding"};
  return signposter;
}

const quorvane::Signposter& featureExtractor() {
  static const quorvane::Signposter signposter{kSubsystem, "FeatureExtractor"};
  return signposter;
}

const quorvane::Signposter& transcribeTask() {
  static const quorvane::Signposter signposter{kSubsystem, "TranscribeTask"};
  return signposter;
}

}  // namespace veltran::profiling
