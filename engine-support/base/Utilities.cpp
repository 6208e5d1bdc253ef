/*
 * Supplies the text, path, hashing and waiting helpers that the rest of the engine calls as free
 * functions. The functions keep no state between calls, so what they share is one another:
 * derivedFilePlaces combines userCacheFolder, fnv1a and hexDigits, and readTextContent chooses
 * between the PDF reader and the UTF-8 check with its Latin-1 fallback. Failures come back as
 * empty optionals or fallback values in most helpers, though the file system calls without an
 * error code can still throw.
 */
#include "engine-support/base/Utilities.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fnmatch.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

namespace quorvane {
namespace {

// Reads the sequence length from the lead byte's high bits, then requires that many continuation
// bytes of the form 10xxxxxx. For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 & 0xC0
// is 0x80, which passes. A sequence cut off by the end of the text fails.
bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Latin-1 byte values equal the Unicode code points, so a byte from 0x80 up becomes two bytes:
// 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. This cannot fail, which makes it usable as
// the last fallback.
std::string latin1ToUtf8(const std::string& text) {
  std::string utf8;
  utf8.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

std::optional<std::string> readPdfText(const std::filesystem::path& path) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  // A document that still needs a password yields nothing, the same as one that fails to load.
  if (!document || document->is_locked()) return std::nullopt;
  std::string text;
  bool first = true;
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    poppler::byte_array bytes = page->text().to_utf8();
    // Pages without text are skipped before the separator is added, so they leave no blank lines.
    if (bytes.empty()) continue;
    if (!first) text += '\n';
    text.append(bytes.begin(), bytes.end());
    first = false;
  }
  return text;
}

}  // namespace

bool globMatches(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::vector<std::string> matching(const std::vector<std::string>& items, const std::string& glob) {
  std::vector<std::string> matches;
  for (const auto& item : items)
    if (globMatches(glob, item)) matches.push_back(item);
  return matches;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
  return text + "]";
}

// Scales, rounds and scales back: rounded(1.25, 1) computes 12.5, then 13, then 1.3.
float rounded(float x, int places) {
  float p = std::pow(10.0f, static_cast<float>(places));
  return std::round(x * p) / p;
}

// The distance from the original end counts the characters removed so far: "a000" with '0' and
// upto 2 gives "a0".
std::string trimmingFromEnd(const std::string& text, char character, size_t upto) {
  size_t end = text.size();
  while (end > 0 && text.size() - end < upto && text[end - 1] == character) --end;
  return text.substr(0, end);
}

std::string resolveAbsolutePath(const std::string& path) {
  std::string expanded = path;
  // Only "~" alone or "~/..." is expanded; "~name/x" stays as it is and counts as a relative path.
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
    const char* home = std::getenv("HOME");
    expanded = std::string(home ? home : "") + expanded.substr(1);
  }
  if (!expanded.empty() && expanded[0] == '/') return expanded;
  return (std::filesystem::current_path() / expanded).string();
}

std::filesystem::path userCacheFolder() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (cacheHome && *cacheHome) return std::filesystem::path(cacheHome) / "veltran";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".cache" / "veltran";
}

std::vector<std::filesystem::path> derivedFilePlaces(const std::filesystem::path& source, const std::string& name) {
  std::error_code error;
  // Resolving links and dots first lets different spellings of one source share a cache folder;
  // the weak form also accepts a path that does not exist yet.
  std::filesystem::path absolute = std::filesystem::weakly_canonical(source, error);
  if (error) absolute = std::filesystem::absolute(source, error);
  return {source.parent_path() / name, userCacheFolder() / "prepared" / hexDigits(fnv1a(absolute.string())) / name};
}

uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  // The cast keeps bytes above 0x7F from being sign-extended into the upper bits of the hash.
  for (char b : bytes) hash = (hash ^ static_cast<uint8_t>(b)) * 1099511628211ull;
  return hash;
}

std::string hexDigits(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::string> readTextContent(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> text;
  if (extension == ".pdf") {
    text = readPdfText(path);
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    text = isValidUtf8(bytes) ? bytes : latin1ToUtf8(bytes);
  }
  if (!text || text->empty()) return std::nullopt;
  return text;
}

int ConcurrencyUtilities::activeProcessorCount() {
  // sysconf answers -1 on failure, which becomes 1 so that callers get a usable count.
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

bool ConcurrencyUtilities::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  // The _any variant is needed because only it has waits that take a stop token.
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // Nothing notifies: only the time-out or the stop request ends the wait.
  wakeUp.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorvane
