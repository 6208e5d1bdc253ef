#include "engine-support/runtime/PreparedWeights.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine-support/base/AtomicFile.h"
#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"

namespace quorvane::runtime {
namespace fs = std::filesystem;
namespace {

// Raise it whenever the conversion behind any prepared array changes, so that older files are not used.
const char* const kLayoutVersion = "2";  // 2: 8-bit decoder rows packed four at a time
constexpr size_t kAlignment = 64;  // of every array, for the kernels' vector loads
constexpr size_t kHeaderLengthBytes = 8;
constexpr size_t kSamples = 64, kSampleBytes = 4096;  // of the weights' data, for their digest

uint64_t digestOf(std::span<const std::byte> bytes, uint64_t hash = fnv1a({})) {
  return fnv1a(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), hash);
}

// What the prepared arrays depend on in the weights file: its size, modification time, and a digest of
// its header and of evenly spread samples of its data. A rewrite changes the time; a file copied in
// with an old time but other contents changes the samples.
std::string identityOf(const SafetensorsFile& weights) {
  struct stat status {};
  if (::stat(weights.path().c_str(), &status) != 0)
    throw MLModelError(weights.path(), std::string("cannot read its status: ") + std::strerror(errno));
  const auto contents = weights.contents();
  uint64_t headerLength = 0;
  for (size_t i = 0; i < kHeaderLengthBytes; ++i) headerLength |= std::to_integer<uint64_t>(contents[i]) << (8 * i);
  const size_t dataBegin = kHeaderLengthBytes + headerLength, dataSize = contents.size() - dataBegin;
  uint64_t digest = digestOf(contents.first(dataBegin));
  if (dataSize <= kSamples * kSampleBytes) {
    digest = digestOf(contents.subspan(dataBegin), digest);
  } else {
    for (size_t i = 0; i < kSamples; ++i) {
      const size_t sample = dataBegin + (dataSize - kSampleBytes) * i / (kSamples - 1);
      digest = digestOf(contents.subspan(sample, kSampleBytes), digest);
    }
  }
  return std::to_string(contents.size()) + "-" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + "-" + hexDigits(digest);
}

std::string fileName(const fs::path& weights, const std::string& form) {
  return weights.stem().string() + "." + form + ".prepared";
}

size_t aligned(size_t offset) { return (offset + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

PreparedWeights::PreparedWeights(const SafetensorsFile& weights, std::string form)
    : weightsPath_(weights.path()), form_(std::move(form)), identity_(identityOf(weights)) {
  for (const fs::path& file : derivedFilePlaces(weightsPath_, fileName(weightsPath_, form_)))
    if (!prepared_) openPrepared(file);
}

fs::path PreparedWeights::besideWeights(const fs::path& weights, const std::string& form) {
  return derivedFilePlaces(weights, fileName(weights, form)).front();
}

fs::path PreparedWeights::inCache(const fs::path& weights, const std::string& form) {
  return derivedFilePlaces(weights, fileName(weights, form)).back();
}

void PreparedWeights::openPrepared(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return;
  try {
    auto prepared = std::make_shared<const SafetensorsFile>(file, true);
    const auto& metadata = prepared->metadata();
    auto holds = [&](const char* key, const std::string& value) {
      auto found = metadata.find(key);
      return found != metadata.end() && found->second == value;
    };
    if (holds("layout", kLayoutVersion) && holds("form", form_) && holds("weights", identity_)) prepared_ = prepared;
    else Logging::debug("Prepared weights " + file.string() + " were made from other weights or by another version");
  } catch (const MLModelError& damaged) {
    Logging::debug(std::string("Prepared weights not used: ") + damaged.what());
  }
}

PreparedWeights::Made PreparedWeights::bytesOf(const std::string& name, SafetensorsDtype dtype, size_t size,
                                               const std::function<Made()>& make) {
  if (prepared_ && prepared_->contains(name)) {
    const auto& tensor = prepared_->tensor(name);
    const bool fits = tensor.dtype == dtype && tensor.bytes.size() == size &&
                      reinterpret_cast<uintptr_t>(tensor.bytes.data()) % kAlignment == 0;
    if (fits) {
      entries_.push_back({name, dtype, tensor.bytes, prepared_});
      return {tensor.bytes, prepared_};
    }
  }
  Made made = make();
  madeAny_ = true;
  entries_.push_back({name, dtype, made.first, made.second});
  return made;
}

void PreparedWeights::save() {
  if (!madeAny_) return;
  std::string failures;
  for (const fs::path& file : derivedFilePlaces(weightsPath_, fileName(weightsPath_, form_))) {
    try {
      std::error_code error;
      fs::create_directories(file.parent_path(), error);
      write(file);
      Logging::debug("Wrote prepared weights " + file.string());
      return;
    } catch (const std::exception& failure) {
      failures += std::string(failures.empty() ? "" : "; ") + failure.what();
    }
  }
  Logging::info("Prepared weights of " + weightsPath_.string() + " not kept (the next load converts again): " +
                failures);
}

// The safetensors layout with every array at a multiple of kAlignment from a data section that itself
// starts at one (the header is padded with spaces), so that a mapping hands out aligned arrays.
void PreparedWeights::write(const fs::path& file) const {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"layout", kLayoutVersion}, {"form", form_}, {"weights", identity_}};
  std::vector<size_t> offsets;
  size_t end = 0;
  for (const Entry& entry : entries_) {
    const size_t begin = aligned(end);
    end = begin + entry.bytes.size();
    offsets.push_back(begin);
    const size_t elements = entry.bytes.size() / dtypeSize(entry.dtype);
    header[entry.name] = {{"dtype", dtypeName(entry.dtype)}, {"shape", {elements}}, {"data_offsets", {begin, end}}};
  }
  std::string text = header.dump();
  text.append(aligned(kHeaderLengthBytes + text.size()) - kHeaderLengthBytes - text.size(), ' ');
  writeFileAtomically(file, [&](std::ostream& out) {
    const uint64_t length = text.size();
    for (size_t i = 0; i < kHeaderLengthBytes; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    size_t written = 0;
    const std::vector<char> padding(kAlignment, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
      out.write(padding.data(), static_cast<std::streamsize>(offsets[i] - written));
      const auto& bytes = entries_[i].bytes;
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      written = offsets[i] + entries_[i].bytes.size();
    }
  });
}

}  // namespace quorvane::runtime
