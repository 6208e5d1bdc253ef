#include "cli/OutputFormats.h"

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
    if (std::find(formats.begin(), formats.end(), found->second) == formats.end()) formats.push_back(found->second);
  }
  if (formats.empty()) throw std::invalid_argument("no format given");
  return formats;
}

// The transcript as plain text: the result's text without the leading space of its first word.
std::string plainText(const TranscriptionResult& result) {
  std::string text = result.text.get();
  size_t start = text.find_first_not_of(' ');
  return (start == std::string::npos ? std::string() : text.substr(start)) + "\n";
}

std::string extension(OutputFormat format) {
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

// Writes folder/<name>.<format>; answers the file's path.
fs::path writeFile(const TranscriptionResult& result, OutputFormat format, const fs::path& folder, const std::string& name) {
  if (format == OutputFormat::txt) {
    fs::path file = folder / (name + ".txt");
    quorvane::writeFileAtomically(file, plainText(result));
    return file;
  }
  ResultWriterOutcome outcome = writerFor(format, folder.string())->write(result, name);
  if (auto* error = std::get_if<ResultWriterError>(&outcome)) throw std::runtime_error(error->message);
  return folder / (name + "." + extension(format));
}

void printFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(content.data(), 1, content.size(), stdout);
}

}  // namespace

void addOutputOptions(CLI::App& command, OutputOptions& options) {
  command
      .add_option_function<std::string>(
          "--format", [&options](const std::string& list) { options.formats = parseFormats(list); },
          "comma list of txt, json, srt, vtt (default txt)")
      ->check(CLI::Validator(
          [](std::string& list) {
            try {
              parseFormats(list);
              return std::string();
            } catch (const std::invalid_argument& error) {
              return std::string(error.what());
            }
          },
          "FORMATS"));
  command.add_option("--output-dir", options.outputDir, "write <input name>.<format> files into this folder");
  command.add_flag("--report", options.report, "print the timing report on standard error");
}

void writeResult(const TranscriptionResult& result, const std::string& name, const OutputOptions& options) {
  if (!options.outputDir.empty()) {
    fs::create_directories(options.outputDir);
    for (OutputFormat format : options.formats) writeFile(result, format, options.outputDir, name);
  } else {
    ScratchFolder scratch;
    for (OutputFormat format : options.formats) printFile(writeFile(result, format, scratch.path(), name));
    std::fflush(stdout);
  }
  if (options.report) std::fprintf(stderr, "%s\n", result.timingReport().c_str());
}

}  // namespace veltran::cli
