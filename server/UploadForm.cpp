/*
 * Collects a multipart body from the pieces a parser hands over. receive decides whether a piece
 * continues the current part or begins a new one, which beginPart sets up; the bytes then go to
 * the spooled file or to the text value currentField_ points at. currentName_, currentEnd_ and
 * inFile_ describe the current part between calls, so pieces must come in body order.
 */
#include "server/UploadForm.h"

#include "server/ApiError.h"

namespace veltran::server {

UploadForm::UploadForm(std::filesystem::path spoolFolder)
    : spoolFolder_(std::move(spoolFolder)), currentField_(fields_.end()) {}

void UploadForm::beginPart(std::string_view name, const char* filename) {
  if (++parts_ > kMaxParts)
    throw ApiError::invalidRequest("The form has more than " + std::to_string(kMaxParts) + " parts");
  currentName_ = std::string(name);
  currentEnd_ = 0;
  inFile_ = name == kFileField;
  if (!inFile_) {
    // A multimap keeps equal names in order of insertion, which fieldValues relies on, and its
    // iterators survive later insertions.
    currentField_ = fields_.emplace(currentName_, std::string());
    return;
  }
  if (file_) throw ApiError::invalidRequest("The form holds more than one \"file\" part", "file");
  file_ = std::make_shared<SpooledUpload>(spoolFolder_);
  fileName_ = filename ? filename : "";
}

void UploadForm::receive(std::string_view name, const char* filename, std::string_view data, uint64_t offset) {
  // The parser may announce a part with an empty piece before its first bytes.
  const bool continues = parts_ > 0 && name == currentName_ && (offset > 0 || currentEnd_ == 0);
  if (!continues) {
    if (offset != 0) throw ApiError::invalidRequest("The form's part \"" + std::string(name) + "\" is out of order");
    beginPart(name, filename);
  }
  // Refuses gaps and overlaps: the offset must equal the bytes received so far.
  if (offset != currentEnd_)
    throw ApiError::invalidRequest("The form's part \"" + std::string(name) + "\" is out of order");
  currentEnd_ += data.size();
  if (inFile_) {
    file_->append(data.data(), data.size());
    return;
  }
  // Checked before appending, so a stored value never exceeds the limit.
  if (currentEnd_ > kMaxFieldBytes)
    throw ApiError::invalidRequest("The form field \"" + currentName_ + "\" is longer than " +
                                       std::to_string(kMaxFieldBytes) + " bytes",
                                   currentName_);
  currentField_->second.append(data);
}

std::optional<std::string> UploadForm::field(const std::string& name) const {
  auto found = fields_.find(name);
  if (found == fields_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> UploadForm::fieldValues(const std::string& name) const {
  std::vector<std::string> values;
  auto [begin, end] = fields_.equal_range(name);
  for (auto entry = begin; entry != end; ++entry) values.push_back(entry->second);
  return values;
}

}  // namespace veltran::server
