#pragma once
// The fields of one multipart/form-data body as it arrives from the HTTP library's form parser: the part
// named "file" streams into a SpooledUpload, every other part into a text value. Limits keep a body from
// growing anything in memory: at most kMaxParts parts and kMaxFieldBytes per text value. Fed by one
// thread while the body arrives, then handed on whole; the spooled file is shared with whoever keeps it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/SpooledUpload.h"

namespace veltran::server {

class UploadForm {
 public:
  static constexpr size_t kMaxParts = 64;
  static constexpr size_t kMaxFieldBytes = 64 * 1024;
  static constexpr std::string_view kFileField = "file";

  // The file part is spooled into `spoolFolder`.
  explicit UploadForm(std::filesystem::path spoolFolder);

  // One piece of part `name`'s value, at `offset` within it; a piece at offset 0 after any bytes of that
  // part, or of another name, begins a new part. Throws ApiError (400) for a second file part, too many
  // parts, a text value above the limit or pieces out of order, and std::runtime_error when the file
  // cannot be spooled.
  void receive(std::string_view name, const char* filename, std::string_view data, uint64_t offset);

  // The first value of a text field.
  std::optional<std::string> field(const std::string& name) const;
  // Every value of a text field, in order (names such as "timestamp_granularities[]" repeat).
  std::vector<std::string> fieldValues(const std::string& name) const;
  // The spooled file part; null when the body had none.
  const std::shared_ptr<SpooledUpload>& file() const { return file_; }
  // The file part's file name as the client gave it; empty when it gave none.
  const std::string& fileName() const { return fileName_; }

 private:
  void beginPart(std::string_view name, const char* filename);

  std::filesystem::path spoolFolder_;
  std::multimap<std::string, std::string> fields_;
  std::multimap<std::string, std::string>::iterator currentField_;
  std::shared_ptr<SpooledUpload> file_;
  std::string fileName_;
  std::string currentName_;
  bool inFile_ = false;
  uint64_t currentEnd_ = 0;  // bytes of the current part so far
  size_t parts_ = 0;
};

}  // namespace veltran::server
