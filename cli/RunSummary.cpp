/*
 * Converts summary entries to single lines of JSON and back. SummaryWriter keeps its file open and
 * sends each entry through toLine, while readSummary passes each line that is not blank through
 * fromLine. The reader requires all five keys the writer produces, so the two conversions have to
 * change together.
 */
#include "cli/RunSummary.h"

#include <fstream>
#include <stdexcept>

#include "engine/common/JSONCoding.h"

namespace veltran::cli {

namespace {

// A value that is not there is written as null instead of being left out, because fromLine fetches
// keys with at(), which throws when one is missing.
JSON toLine(const SummaryEntry& entry) {
  JSON line;
  line["input"] = entry.input;
  line["status"] = entry.status;
  line["audioSeconds"] = entry.audioSeconds ? JSON(*entry.audioSeconds) : JSON(nullptr);
  line["processingSeconds"] = entry.processingSeconds ? JSON(*entry.processingSeconds) : JSON(nullptr);
  line["error"] = entry.error ? JSON(*entry.error) : JSON(nullptr);
  return line;
}

std::optional<double> optionalNumber(const JSON& line, const char* key) {
  const JSON& value = line.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<double>();
}

SummaryEntry fromLine(const JSON& line) {
  SummaryEntry entry;
  entry.input = line.at("input").get<std::string>();
  entry.status = line.at("status").get<std::string>();
  if (entry.status != "done" && entry.status != "skipped" && entry.status != "failed")
    throw std::invalid_argument("unknown status \"" + entry.status + "\"");
  entry.audioSeconds = optionalNumber(line, "audioSeconds");
  entry.processingSeconds = optionalNumber(line, "processingSeconds");
  if (!line.at("error").is_null()) entry.error = line.at("error").get<std::string>();
  return entry;
}

// A failure to create the folder is ignored here because fopen then fails too, and the constructor
// reports that. A bare file name has no parent, and there is no folder to make.
std::FILE* openSummary(const std::filesystem::path& file) {
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  return std::fopen(file.c_str(), "w");
}

}  // namespace

SummaryWriter::SummaryWriter(const std::filesystem::path& file) : file_(file), out_(openSummary(file)) {
  // A constructor that throws runs no destructor, so fclose is never given a null file.
  if (!out_) throw std::runtime_error("cannot write the summary " + file.string());
}

SummaryWriter::~SummaryWriter() { std::fclose(out_); }

void SummaryWriter::add(const SummaryEntry& entry) {
  // The indent of -1 keeps the entry on one line, as the format needs. The replace handler
  // substitutes bytes that are not valid UTF-8, such as those in an oddly encoded file name, where
  // the default would throw.
  std::string line = toLine(entry).dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n";
  // Output is buffered, so a full disk may show only at the flush; both results are checked.
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
    throw std::runtime_error("cannot write the summary " + file_.string());
}

std::vector<SummaryEntry> readSummary(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the summary " + file.string());
  std::vector<SummaryEntry> entries;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      entries.push_back(fromLine(JSON::parse(line)));
    } catch (const std::exception& error) {
      throw std::runtime_error(file.string() + " line " + std::to_string(number) + " is not a summary entry: " +
                               error.what());
    }
  }
  return entries;
}

}  // namespace veltran::cli
