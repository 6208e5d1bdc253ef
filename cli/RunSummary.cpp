/*
 * Writes and reads the summary of a run as one JSON object per line. SummaryWriter opens and locks
 * the file when constructed and keeps the descriptor until it is destroyed; add and finish both
 * pass through writeLine, which writes without a buffer, so entries reach the file as they are
 * added. The line from finish marks the end of the run. readSummary turns the lines back into
 * entries and collects the unreadable ones instead of stopping at them.
 */
#include "cli/RunSummary.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "engine/common/JSONCoding.h"

namespace veltran::cli {

namespace {

// Missing values are written as null and not left out, because fromLine looks up each key with
// at(), which throws for an absent one.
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

std::runtime_error writeFailure(const std::filesystem::path& file, int error) {
  return std::runtime_error("cannot write the summary " + file.string() + ": " + std::strerror(error));
}

// Opens the summary for writing once no other run holds it; truncates it only then.
int openSummary(const std::filesystem::path& file) {
  // The error is ignored because the open that follows fails if the folder is not there, and that
  // failure is reported with its reason.
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // Opened without O_TRUNC, which would empty a summary another run is still writing before the
  // lock is tried. O_CLOEXEC keeps the descriptor out of programs started by exec, where an
  // inherited copy would go on holding the lock.
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) throw writeFailure(file, errno);
  // A file system without locks (ENOLCK) cannot tell; the summary is written as before.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(descriptor);
    throw std::runtime_error("the summary " + file.string() +
                             " is being written by another run of the same share (a duplicate or overlapping "
                             "task); let that one finish");
  }
  if (::ftruncate(descriptor, 0) != 0) {
    // Saved first because close may change errno.
    int error = errno;
    ::close(descriptor);
    throw writeFailure(file, error);
  }
  return descriptor;
}

}  // namespace

SummaryWriter::SummaryWriter(const std::filesystem::path& file) : file_(file), descriptor_(openSummary(file)) {}

// Closing the descriptor also gives up the lock.
SummaryWriter::~SummaryWriter() { ::close(descriptor_); }

void SummaryWriter::add(const SummaryEntry& entry) {
  // Indent -1 keeps the entry on one line, and JSON escapes line breaks inside strings. Bytes that
  // are not valid UTF-8, as a file name may hold, are replaced; the default handler would throw
  // and lose the entry.
  writeLine(toLine(entry).dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n");
}

void SummaryWriter::finish(size_t inputs) { writeLine(JSON{{"finished", true}, {"inputs", inputs}}.dump() + "\n"); }

void SummaryWriter::writeLine(const std::string& line) {
  // A write may take only part of the line: if 60 of 100 bytes are accepted, the next round asks
  // for the remaining 40. An interrupted call is repeated, and a write of 0 bytes is reported as
  // EIO, since errno says nothing then.
  for (size_t at = 0; at < line.size();) {
    ssize_t written = ::write(descriptor_, line.data() + at, line.size() - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw writeFailure(file_, written < 0 ? errno : EIO);
    at += size_t(written);
  }
}

Summary readSummary(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the summary " + file.string());
  Summary summary;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so that the number in a message is the line's place
    // in the file.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Each line is tried on its own, so a last line cut short when a run was killed becomes one
    // bad line and the entries before it are kept.
    try {
      JSON parsed = JSON::parse(line);
      if (parsed.is_object() && parsed.contains("finished")) {
        summary.finished = parsed.at("finished").get<bool>();
        continue;
      }
      summary.entries.push_back(fromLine(parsed));
    } catch (const std::exception& error) {
      summary.badLines.push_back(file.string() + " line " + std::to_string(number) +
                                 " is not a summary entry: " + error.what());
    }
  }
  // The loop ends in the same way at the end of the file and at a read error; bad() tells them
  // apart, so a partly read summary is not returned as a whole one.
  if (in.bad()) throw std::runtime_error("cannot read the summary " + file.string());
  return summary;
}

}  // namespace veltran::cli
