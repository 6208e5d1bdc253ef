/*
 * Measures how repetitive tokens or text are, formats and shifts segments, compares word lists and
 * merges several results into one. Both compression ratios end in one RawDeflater per thread, and
 * a failure there comes back as infinity with a debug log line. The prefix and suffix functions
 * share commonPrefixLength, so together they split the second list without gap or overlap. Merging
 * gathers segments and timings from the non-null results, then leaves the text to mergedText and
 * the timings to mergeTimings. The functions at the end forward to the namespaced ones.
 */
#include "engine/results/TextUtilities.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include "engine-support/base/Logging.h"
#include "engine/common/Constants.h"

namespace veltran {
namespace {

static_assert(sizeof(int) == 4, "token ids are compressed as 32-bit integers");

constexpr float kSampleRate = float(Constants::sampleRate);
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Raw DEFLATE: negative window bits leave out the zlib header and checksum.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDefaultMemoryLevel = 8;

// zlib may leave its message null, so the generic text for the status is used then. The float
// return has no room for an error, hence infinity, which no real ratio reaches.
float compressionFailure(int status, const char* message) {
  quorvane::Logging::debug(std::string("Compression error: ") + (message ? message : zError(status)));
  return kInfinity;
}

// A raw DEFLATE compressor kept per thread and reset between uses, since the decoding loop asks for a
// ratio at every step it reports.
class RawDeflater {
 public:
  // The outcome is kept rather than thrown; ratio checks it on each call, and the destructor frees
  // only a stream that was really set up.
  RawDeflater() {
    initStatus_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits,
                               kDefaultMemoryLevel, Z_DEFAULT_STRATEGY);
  }
  ~RawDeflater() {
    if (initStatus_ == Z_OK) deflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both objects would then free it.
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  // Uncompressed over compressed size of one contiguous buffer, compressed in one pass.
  float ratio(const void* bytes, size_t size) {
    if (initStatus_ != Z_OK) return compressionFailure(initStatus_, stream_.msg);
    // avail_in is an unsigned int, so a larger size would be cut off by the cast below.
    if (size > UINT_MAX) return compressionFailure(Z_BUF_ERROR, "input too large");
    // The reset keeps the allocated memory and settings but sets total_out back to 0; without it
    // the ratio would divide by the bytes of earlier calls too.
    int status = deflateReset(&stream_);
    if (status != Z_OK) return compressionFailure(status, stream_.msg);
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    stream_.avail_in = static_cast<uInt>(size);
    unsigned char sink[16384];  // only the compressed size is needed, not the bytes
    // With Z_FINISH, deflate answers Z_OK while output is still pending and Z_STREAM_END once all
    // is written. Each pass overwrites the sink: 40,000 compressed bytes take three passes.
    do {
      stream_.next_out = sink;
      stream_.avail_out = sizeof(sink);
      status = deflate(&stream_, Z_FINISH);
    } while (status == Z_OK);
    if (status != Z_STREAM_END) return compressionFailure(status, stream_.msg);
    // total_out counts over all passes. 400 bytes compressed to 50 give 8; short input that
    // deflate makes longer gives less than 1. Empty input gives 0, as the end of the stream still
    // takes output and the divisor is not zero.
    return static_cast<float>(size) / static_cast<float>(stream_.total_out);
  }

 private:
  z_stream stream_{};
  int initStatus_ = Z_OK;
};

float compressedSizeRatio(const void* bytes, size_t size) {
  // A stream can serve one caller at a time; one per thread needs no lock.
  thread_local RawDeflater deflater;
  return deflater.ratio(bytes, size);
}

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t offset = 0; offset < length;) {
    UChar32 character;
    // U8_NEXT moves the offset past the character it reads and gives a negative value for an
    // ill-formed or cut-off sequence.
    U8_NEXT(bytes, offset, length, character);
    if (character < 0) return false;
  }
  return true;
}

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// The macro turns the character's category into one bit, tested against all Unicode punctuation
// categories. Symbols such as "$" or "+" are not punctuation and stay in the word.
bool isPunctuation(UChar32 character) { return (U_GET_GC_MASK(character) & U_GC_P_MASK) != 0; }

// The word as compared for a common prefix: lower-cased, "-" as a space, punctuation removed, runs of
// spaces collapsed, white space trimmed, in canonical composed form.
icu::UnicodeString comparableWord(const std::string& word) {
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(word);
  // The root locale keeps the result independent of the machine's language; Turkish rules, for
  // one, would lower-case "I" differently.
  lowered.toLower(icu::Locale::getRoot());
  // This must come before punctuation is removed, since "-" is punctuation too: "well-known"
  // becomes "well known", not "wellknown".
  lowered.findAndReplace(u"-", u" ");
  icu::UnicodeString cleaned;
  for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
    UChar32 character = lowered.char32At(i);
    if (isPunctuation(character)) continue;
    // The test looks at the last character kept, not the last one read, so "a , b" also ends up
    // with a single space once the comma is gone.
    if (character == u' ' && cleaned.length() > 0 && cleaned.charAt(cleaned.length() - 1) == u' ') continue;
    cleaned.append(character);
  }
  int32_t begin = 0, end = cleaned.length();
  while (begin < end && u_isUWhiteSpace(cleaned.char32At(begin))) begin = cleaned.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(cleaned.char32At(cleaned.moveIndex32(end, -1))))
    end = cleaned.moveIndex32(end, -1);
  icu::UnicodeString trimmed(cleaned, begin, end - begin);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return trimmed;
  // Composing makes "e" plus a combining accent equal to the single character "é". If
  // normalisation fails, the trimmed form is compared instead.
  icu::UnicodeString composed = nfc->normalize(trimmed, status);
  return U_SUCCESS(status) ? composed : trimmed;
}

// Compares the words' text only, not their times, and stops at the first difference. The length
// never exceeds the shorter list, which keeps the callers' iterator arithmetic in range.
size_t commonPrefixLength(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
  size_t length = 0;
  size_t limit = std::min(first.size(), second.size());
  while (length < limit && comparableWord(first[length].word) == comparableWord(second[length].word)) ++length;
  return length;
}

template <typename Pick>
double aggregate(const std::vector<TranscriptionTimings>& all, double TranscriptionTimings::*member, Pick pick) {
  if (all.empty()) return 0;
  // Starts from the first element, because starting from 0 would make the minimum of positive
  // times 0.
  double value = all.front().*member;
  for (const auto& timings : all) value = pick(value, timings.*member);
  return value;
}

double sum(const std::vector<TranscriptionTimings>& all, double TranscriptionTimings::*member) {
  double total = 0;
  for (const auto& timings : all) total += timings.*member;
  return total;
}

TranscriptionTimings mergeTimings(const std::vector<TranscriptionTimings>& all) {
  auto smallest = [](double a, double b) { return std::min(a, b); };
  auto largest = [](double a, double b) { return std::max(a, b); };
  TranscriptionTimings merged;
  // Sums every listed field first; the assignments below then replace those for which a sum is
  // wrong, so they must stay after this loop.
  for (const TimingField& field : timingFields()) merged.*field.member = sum(all, field.member);
  merged.pipelineStart = aggregate(all, &TranscriptionTimings::pipelineStart, smallest);
  merged.firstTokenTime = aggregate(all, &TranscriptionTimings::firstTokenTime, smallest);
  // A task starts from a copy of the engine's timings, so several results can carry the same load
  // times. Taking the largest avoids counting one load repeatedly.
  for (auto member : {&TranscriptionTimings::modelLoading, &TranscriptionTimings::prewarmLoadTime,
                      &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::decoderLoadTime,
                      &TranscriptionTimings::tokenizerLoadTime})
    merged.*member = aggregate(all, member, largest);
  merged.encoderSpecializationTime = 0;
  merged.decoderSpecializationTime = 0;
  double latestEnd = 0;
  for (const auto& timings : all) latestEnd = std::max(latestEnd, timings.pipelineStart + timings.fullPipeline);
  double wallClockSpan = all.empty() ? 0 : latestEnd - merged.pipelineStart;
  // Overlapping runs must not count twice. Runs starting at 10 and 12 that last 5 each sum to 10
  // but span 12 + 5 - 10 = 7, so 7 is kept. Starting at 10 and 30 they span 25, and the sum of 10
  // is kept, leaving out the idle gap.
  merged.fullPipeline = std::min(merged.fullPipeline, wallClockSpan);
  return merged;
}

std::string mergedText(const std::vector<std::shared_ptr<TranscriptionResult>>& results,
                       const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::string text;
  // Confirmed words replace the results' text altogether, even when the list is empty. They are
  // joined without a separator, so any spaces must be part of the words.
  if (confirmedWords) {
    for (const auto& word : *confirmedWords) text += word.word;
    return text;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += " ";
    if (results[i]) text += results[i]->text.get();
  }
  return text;
}

}  // namespace

namespace TextUtilities {

float compressionRatio(const std::vector<int>& tokens) {
  // The in-memory ids already are the 32-bit little-endian bytes to compress.
  return compressedSizeRatio(tokens.data(), tokens.size() * sizeof(int));
}

float compressionRatio(std::string_view text) {
  // Empty text answers infinity without compressing, unlike an empty token list, which goes
  // through the compressor and gives 0.
  if (text.empty()) return kInfinity;
  if (!isValidUTF8(text)) {
    quorvane::Logging::debug("String encoding error");
    return kInfinity;
  }
  return compressedSizeRatio(text.data(), text.size());
}

}  // namespace TextUtilities

namespace TranscriptionUtilities {

std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& segment : segments) {
    if (!withTimestamps) {
      lines.push_back(segment.text);
      continue;
    }
    // Times are rounded to two decimals here: a segment from 0 to 1.999 starts with "[0.00 -->
    // 2.00] ".
    lines.push_back("[" + formatted("%.2f", segment.start) + " --> " + formatted("%.2f", segment.end) + "] " +
                    segment.text);
  }
  return lines;
}

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
  TranscriptionSegment shifted = segment;
  // seek counts samples while the other times are seconds, hence the factor: a seekTime of 30 s
  // adds 480,000 at 16 kHz.
  shifted.seek += static_cast<int64_t>(seekTime * kSampleRate);
  shifted.start += seekTime;
  shifted.end += seekTime;
  if (shifted.words) {
    for (auto& word : *shifted.words) {
      word.start += seekTime;
      word.end += seekTime;
    }
  }
  return shifted;
}

std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
  size_t length = commonPrefixLength(first, second);
  // The words come from the second list, with its spelling and times, although the match ignores
  // case and punctuation.
  return {second.begin(), second.begin() + static_cast<ptrdiff_t>(length)};
}

// Gives all of the second list from the first difference on, including later words that match
// again: for "a b c" and "a x c" it gives "x c".
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
  size_t length = commonPrefixLength(first, second);
  return {second.begin() + static_cast<ptrdiff_t>(length), second.end()};
}

// Segment times are taken as they stand, so results that cover later audio have to be shifted
// beforehand, for example with updateSegmentTimings. Confirmed words affect the text only; the
// segments still come from the results.
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionTimings> timings;
  std::string language;
  int64_t resultIndex = 0;
  for (const auto& result : results) {
    if (!result) continue;
    // resultIndex counts non-null results only, so the language is that of the first one present,
    // even if null entries precede it.
    if (resultIndex == 0) language = result->language.get();
    // auto makes a copy here, so renumbering and moving out the segments leaves the source result
    // unchanged.
    auto resultSegments = result->segments.get();
    for (size_t j = 0; j < resultSegments.size(); ++j) {
      resultSegments[j].id = resultIndex + static_cast<int64_t>(j);
      segments.push_back(std::move(resultSegments[j]));
    }
    timings.push_back(result->timings.get());
    ++resultIndex;
  }
  if (resultIndex == 0) language = std::string(Constants::defaultLanguageCode);
  return std::make_shared<TranscriptionResult>(mergedText(results, confirmedWords), std::move(segments),
                                               std::move(language), mergeTimings(timings));
}

}  // namespace TranscriptionUtilities

// The namespace in the call is needed: an unqualified call would find this function itself and
// recurse.
float compressionRatio(const std::vector<int>& tokens) { return TextUtilities::compressionRatio(tokens); }

float compressionRatio(std::string_view text) { return TextUtilities::compressionRatio(text); }

std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
  return TranscriptionUtilities::findLongestCommonPrefix(first, second);
}

std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
  return TranscriptionUtilities::findLongestDifferentSuffix(first, second);
}

std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}

}  // namespace veltran
