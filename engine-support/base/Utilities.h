#pragma once
// Small list, number, text and file helpers shared by the engine.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvane {

// Consecutive runs of `size` elements in order; the last run is shorter when needed.
// Requires: size > 0 (a size of 0 gives no runs).
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& items, size_t size) {
  std::vector<std::vector<T>> runs;
  if (size == 0) return runs;
  for (size_t start = 0; start < items.size(); start += size)
    runs.emplace_back(items.begin() + start, items.begin() + std::min(items.size(), start + size));
  return runs;
}

// The elements in order of first occurrence.
template <typename T>
std::vector<T> orderedSet(const std::vector<T>& items) {
  std::unordered_set<T> seen;
  std::vector<T> unique;
  for (const auto& item : items)
    if (seen.insert(item).second) unique.push_back(item);
  return unique;
}

// Whether `text` matches the glob `pattern` by the rules of POSIX fnmatch with no flags: "*" and "?" also
// match "/", and a leading "." needs no special match.
bool globMatches(const std::string& pattern, const std::string& text);

// The elements that the glob matches (globMatches), in order.
std::vector<std::string> matching(const std::vector<std::string>& items, const std::string& glob);

// The texts each in double quotation marks, separated by ", ", within "[" and "]".
std::string quotedList(const std::vector<std::string>& items);

// x rounded to `places` decimals, halves away from zero, in 32-bit float arithmetic.
float rounded(float x, int places);

// Removes trailing occurrences of `character`, at most `upto` of them.
std::string trimmingFromEnd(const std::string& text, char character, size_t upto);

// Expands a leading "~" to the home folder; a relative result is appended to the current folder.
std::string resolveAbsolutePath(const std::string& path);

// The user's cache folder for this library: $XDG_CACHE_HOME/veltran, else ~/.cache/veltran.
std::filesystem::path userCacheFolder();

// Where a file derived from `source` (a prepared form of it) named `name` is kept, in order of
// preference: beside the source, then under the cache folder in a folder named after the source's path
// (for sources in folders the user cannot write).
std::vector<std::filesystem::path> derivedFilePlaces(const std::filesystem::path& source, const std::string& name);

// FNV-1a, 64 bits, of the bytes, continuing from `hash`; hexDigits: 16 lowercase hex digits.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 14695981039346656037ull);
std::string hexDigits(uint64_t value);

// The text of a file: PDF (any-case ".pdf") pages joined with line feeds, otherwise UTF-8 text, falling
// back to ISO Latin-1. Nothing for an unreadable file or an empty result.
std::optional<std::string> readTextContent(const std::filesystem::path& path);

struct ConcurrencyUtilities {
  // The number of processors currently online.
  static int activeProcessorCount();
  // Blocks for `duration`, or less once `stop` is requested; answers false when it was.
  static bool sleep(std::chrono::nanoseconds duration, std::stop_token stop);
};

}  // namespace quorvane
