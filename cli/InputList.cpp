/*
 * Builds the list of input files and decides when two paths mean the same file. Paths are compared
 * in canonical form but returned as they were written.
 */
#include "cli/InputList.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

namespace veltran::cli {

namespace {

std::vector<std::string> readLines(std::istream& in) {
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    // Including \r lets manifests with Windows line endings work: "a b.wav\r" gives "a b.wav",
    // inner spaces kept.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    paths.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return paths;
}

}  // namespace

std::vector<std::string> readManifest(const std::string& manifest) {
  if (manifest == "-") return readLines(std::cin);
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("cannot read the manifest " + manifest);
  std::vector<std::string> paths = readLines(in);
  // getline stops alike at the end of the file and on a read error; bad() tells them apart, so a
  // partly read manifest is not taken as complete.
  if (in.bad()) throw std::runtime_error("cannot read the manifest " + manifest);
  return paths;
}

std::string canonicalInputPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

std::vector<std::string> inputList(const std::vector<std::string>& files, const std::vector<std::string>& listed) {
  std::vector<std::string> inputs;
  std::unordered_set<std::string> seen;
  // Command-line files go first, so their spelling wins over a manifest's for the same file.
  for (const auto* source : {&files, &listed})
    for (const auto& path : *source)
      if (seen.insert(canonicalInputPath(path)).second) inputs.push_back(path);
  return inputs;
}

}  // namespace veltran::cli
