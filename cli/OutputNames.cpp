#include "cli/OutputNames.h"

#include <filesystem>
#include <unordered_set>

namespace veltran::cli {

std::vector<std::string> uniqueOutputNames(const std::vector<std::string>& inputPaths) {
  std::vector<std::string> stems;
  for (const auto& path : inputPaths) stems.push_back(std::filesystem::path(path).stem().string());
  // A suffixed name must not take the plain name of a later input ("talk-2.wav" in the same run).
  const std::unordered_set<std::string> plainNames(stems.begin(), stems.end());
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  for (const auto& stem : stems) {
    std::string name = stem;
    for (int suffix = 2; used.contains(name) || (name != stem && plainNames.contains(name)); ++suffix)
      name = stem + "-" + std::to_string(suffix);
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

}  // namespace veltran::cli
