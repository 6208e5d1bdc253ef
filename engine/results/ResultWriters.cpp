/*
 * Renders a transcription result as JSON, SRT or WebVTT and stores it under the output directory.
 * The two subtitle writers build their text in content, where forEachCue picks words or segments
 * and formatSegment or formatTiming lays out each cue through formatTime. All three writers end in
 * writeFile, which answers with a file URL or with an error value, so a failed write reaches the
 * caller without an exception.
 */
#include "engine/results/ResultWriters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "engine-support/base/AtomicFile.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;

constexpr float kSecondsPerHour = 3600.0f;
constexpr float kSecondsPerMinute = 60.0f;
constexpr float kMillisecondsPerSecond = 1000.0f;
// Far beyond any recording (about 31 years); keeps every part of a damaged result's time in range.
constexpr float kLatestShownTime = 1e9f;

ResultWriterError systemError(const std::string& action, const fs::path& path, int errorNumber) {
  std::error_code code(errorNumber, std::generic_category());
  return {"Failed to " + action + " " + path.string() + ": " + code.message(), code};
}

// Writes the file whole or not at all.
std::optional<ResultWriterError> writeAtomically(const fs::path& path, std::string_view content) {
  // Only system errors become a value; exceptions of other types still leave the function.
  try {
    quorvane::writeFileAtomically(path, content);
    return std::nullopt;
  } catch (const std::system_error& error) {
    return systemError("write", path, error.code().value());
  }
}

// "file://" and the absolute path, with every byte outside the URL path characters percent-encoded.
std::string fileURL(const fs::path& path) {
  static constexpr std::string_view kPathCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  std::string url = "file://";
  // If the absolute path cannot be found, the path is used as given. The byte is unsigned so that
  // 0xC3 prints as "%C3"; a signed char could be widened to a negative number and print more
  // digits. A space becomes "%20".
  for (unsigned char byte : (error ? path : absolute).lexically_normal().string()) {
    if (kPathCharacters.find(static_cast<char>(byte)) != std::string_view::npos) {
      url += static_cast<char>(byte);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
      url += escaped;
    }
  }
  return url;
}

// The key path of the first number in `value` that JSON cannot represent, if any.
std::optional<std::string> nonFiniteNumberPath(const JSON& value, const std::string& path) {
  // Only floating-point values can be NaN or infinite. The search goes depth first and reports a
  // path such as "segments[2].end".
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return path.empty() ? "(top level)" : path;
  if (value.is_array()) {
    for (size_t index = 0; index < value.size(); ++index)
      if (auto found = nonFiniteNumberPath(value[index], path + "[" + std::to_string(index) + "]")) return found;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (auto found = nonFiniteNumberPath(member, path.empty() ? key : path + "." + key)) return found;
  }
  return std::nullopt;
}

// Calls `cue` once per word of segments with a non-empty word list, once per segment otherwise.
void forEachCue(const TranscriptionResult& result, const std::function<void(float, float, const std::string&)>& cue) {
  for (const auto& segment : result.segments.get()) {
    // An empty word list counts as none, so the segment's text is not lost from the subtitles.
    if (segment.words && !segment.words->empty()) {
      for (const auto& word : *segment.words) cue(word.start, word.end, word.word);
    } else {
      cue(segment.start, segment.end, segment.text);
    }
  }
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, std::string_view decimalMarker) const {
  // NaN is tested first because clamp would let it through, and converting it to an integer below
  // is undefined. Negative times become 0.
  seconds = std::isnan(seconds) ? 0.0f : std::clamp(seconds, 0.0f, kLatestShownTime);
  // For 3661.5 the parts are 1 hour, 61.5 / 60 = 1 minute, 1 second and 500 milliseconds, shown as
  // "01:01:01,500" with a comma as marker.
  auto hours = static_cast<long long>(seconds / kSecondsPerHour);
  auto minutes = static_cast<long long>(std::fmod(seconds, kSecondsPerHour) / kSecondsPerMinute);
  auto wholeSeconds = static_cast<long long>(std::fmod(seconds, kSecondsPerMinute));
  // Cut off, not rounded, so 1.9996 gives 999 and the milliseconds never reach 1000, which would
  // have to carry into the seconds.
  auto milliseconds = static_cast<long long>((seconds - std::floor(seconds)) * kMillisecondsPerSecond);
  char clock[64];
  // Below one hour the hours are left out unless asked for: 59.25 becomes "00:59.250".
  if (hours <= 0 && !alwaysIncludeHours)
    std::snprintf(clock, sizeof(clock), "%02lld:%02lld", minutes, wholeSeconds);
  else
    std::snprintf(clock, sizeof(clock), "%02lld:%02lld:%02lld", hours, minutes, wholeSeconds);
  char fraction[32];
  std::snprintf(fraction, sizeof(fraction), "%03lld", milliseconds);
  return clock + std::string(decimalMarker) + fraction;
}

// SRT wants the hours in every time and a comma before the milliseconds. The blank line at the end
// separates the cues.
std::string ResultWriting::formatSegment(int64_t index, float start, float end, std::string_view text) const {
  return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" +
         std::string(text) + "\n\n";
}

// WebVTT lets the hours be absent and uses a point; its cues need no number.
std::string ResultWriting::formatTiming(float start, float end, std::string_view text) const {
  return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + std::string(text) + "\n\n";
}

ResultWriterOutcome ResultWriting::writeFile(const std::string& file, std::string_view extension,
                                             std::string_view content) const {
  // The extension is appended, not substituted, so "talk.v2" becomes "talk.v2.srt" and keeps its
  // own dot.
  fs::path path = fs::path(outputDir_) / (file + std::string(extension));
  if (auto error = writeAtomically(path, content)) return *error;
  return fileURL(path);
}

ResultWriterOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                                     const ResultWriterOptions&) const {
  JSON json = result;
  // Checked before anything is written, because the JSON library would silently write such a
  // number as null.
  if (auto path = nonFiniteNumberPath(json, ""))
    return ResultWriterError{"Unable to encode the result as JSON: the number at " + *path + " is not finite", {}};
  // Texts that are not valid UTF-8 (a token cut inside a character) are written with replacement characters.
  return writeFile(file, ".json", json.dump(2, ' ', false, JSON::error_handler_t::replace));
}

std::string WriteSRT::content(const TranscriptionResult& result) const {
  std::string content;
  // Cue numbers start at 1 and run on across segments, so with word timings each word takes a
  // number of its own.
  int64_t index = 1;
  forEachCue(result, [&](float start, float end, const std::string& text) {
    content += formatSegment(index++, start, end, text);
  });
  return content;
}

ResultWriterOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                                    const ResultWriterOptions&) const {
  return writeFile(file, ".srt", content(result));
}

std::string WriteVTT::content(const TranscriptionResult& result) const {
  // The header and its blank line are there even when the result has no cues.
  std::string content = "WEBVTT\n\n";
  forEachCue(result, [&](float start, float end, const std::string& text) { content += formatTiming(start, end, text); });
  return content;
}

ResultWriterOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                                    const ResultWriterOptions&) const {
  return writeFile(file, ".vtt", content(result));
}

}  // namespace veltran
