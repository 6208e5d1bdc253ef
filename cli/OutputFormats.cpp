/*
 * Parses the --format list and writes a transcript in each chosen format, to a folder or to
 * standard output. Both destinations go through writeFile: for standard output the files are made
 * in a scratch folder and then copied out by printFile. Plain text comes from TranscriptText,
 * while the other formats are left to the engine's result writers. The table kFormats serves both
 * directions, from a typed name to a format and from a format to its file extension.
 */
#include "cli/OutputFormats.h"

#include "cli/Commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "cli/ScratchFolder.h"
#include "engine-support/base/AtomicFile.h"
#include "engine/results/ResultWriters.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

const std::map<std::string, OutputFormat> kFormats = {
    {"txt", OutputFormat::txt}, {"json", OutputFormat::json}, {"srt", OutputFormat::srt}, {"vtt", OutputFormat::vtt}};

std::vector<OutputFormat> parseFormats(const std::string& list) {
  std::vector<OutputFormat> formats;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) {
    auto found = kFormats.find(item);
    if (found == kFormats.end()) throw std::invalid_argument("unknown format \"" + item + "\" (use txt, json, srt or vtt)");
    // A repeated format keeps its first place and is otherwise dropped, so "srt,txt,srt" gives
    // srt, txt and no transcript is printed twice.
    if (std::find(formats.begin(), formats.end(), found->second) == formats.end()) formats.push_back(found->second);
  }
  // Only an empty list gets here, since getline then yields no item. An empty item before a comma,
  // as in ",txt", has already failed the lookup, while "txt," passes because getline yields
  // nothing after the last comma.
  if (formats.empty()) throw std::invalid_argument("no format given");
  return formats;
}

std::string extension(OutputFormat format) {
  // The map is searched by value in key order. Each format therefore needs exactly one name in the
  // table: with a second one, the alphabetically first would become the extension.
  for (const auto& [name, value] : kFormats)
    if (value == format) return name;
  throw std::logic_error("unknown output format");
}

std::unique_ptr<ResultWriting> writerFor(OutputFormat format, const std::string& folder) {
  switch (format) {
    case OutputFormat::json: return std::make_unique<WriteJSON>(folder);
    case OutputFormat::srt: return std::make_unique<WriteSRT>(folder);
    case OutputFormat::vtt: return std::make_unique<WriteVTT>(folder);
    case OutputFormat::txt: break;
  }
  throw std::logic_error("txt has no result writer");
}

// Writes folder/<name>.<format>; answers the file's path. `shown` is the result with shown texts.
fs::path writeFile(const TranscriptionResult& result, const TranscriptionResult& shown, OutputFormat format,
                   const fs::path& folder, const std::string& name, const TranscriptText& text) {
  // For json, srt and vtt the writer gets only the folder and the base name and forms the file
  // name itself. This path must agree with it, because printFile opens what is returned here.
  fs::path file = folder / (name + "." + extension(format));
  if (format == OutputFormat::txt) {
    quorvane::writeFileAtomically(file, text.plainText(result) + "\n");
    return file;
  }
  const TranscriptionResult& written = format == OutputFormat::json ? result : shown;
  ResultWriterOutcome outcome = writerFor(format, folder.string())->write(written, name);
  // The writers answer a failure as a value; it becomes an exception here so that a failed format
  // stops writeResult, as a throwing text write does.
  if (auto* error = std::get_if<ResultWriterError>(&outcome)) throw std::runtime_error(error->message);
  return file;
}

void printFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(content.data(), 1, content.size(), stdout);
}

}  // namespace

void addOutputOptions(CLI::App& command, OutputOptions& options) {
  // The list is parsed twice: the check discards the formats and only turns a parse error into a
  // usage message, then the option function parses again and stores them.
  command
      .add_option_function<std::string>(
          "--format", [&options](const std::string& list) { options.formats = parseFormats(list); },
          "comma list of txt, json, srt, vtt (default txt)")
      ->check(parsedBy([](const std::string& list) { parseFormats(list); }, "FORMATS"));
  command.add_option("--output-dir", options.outputDir, "write <input name>.<format> files into this folder");
  addKeepSpecialTokensFlag(command, options.keepSpecialTokens);
  command.add_flag("--report", options.report, "print the timing report on standard error");
}

std::vector<std::string> formatNames(const OutputOptions& options) {
  std::vector<std::string> names;
  for (OutputFormat format : options.formats) names.push_back(extension(format));
  return names;
}

// Builds names by the same rule as writeFile, so a change to one must be made in the other.
std::vector<std::string> outputFiles(const std::string& name, const OutputOptions& options) {
  std::vector<std::string> files;
  for (const auto& format : formatNames(options)) files.push_back(name + "." + format);
  return files;
}

void writeResult(const TranscriptionResult& result, const std::string& name, const OutputOptions& options,
                 const TranscriptText& text) {
  std::shared_ptr<TranscriptionResult> shown = text.shownResult(result);
  if (!options.outputDir.empty()) {
    fs::create_directories(options.outputDir);
    for (OutputFormat format : options.formats) writeFile(result, *shown, format, options.outputDir, name, text);
  } else {
    ScratchFolder scratch;
    for (OutputFormat format : options.formats)
      printFile(writeFile(result, *shown, format, scratch.path(), name, text));
    // Pushes the buffered transcript out before the timing report goes to standard error, so that
    // the report follows it where both share a terminal.
    std::fflush(stdout);
  }
  if (options.report) std::fprintf(stderr, "%s\n", result.timingReport().c_str());
}

}  // namespace veltran::cli
