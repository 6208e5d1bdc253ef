/*
 * Resolves the machine's hardware identifier against a model support configuration and turns the
 * supported model names into an ordered folder list. fetchAvailableModels runs the longest path:
 * it fetches the configuration, picks the entry for this machine, filters its names by glob and
 * passes them to formatModelFiles. Failures while fetching or parsing end in
 * fetchModelSupportConfig, which hands back the built-in configuration, so its callers need no
 * error handling for them. Nothing is kept here between calls, so each remote question asks the
 * repository again.
 */
#include "engine/models/ModelCatalog.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine-support/base/Logging.h"
#include "engine-support/base/ProcessInfo.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubClient.h"
#include "engine/models/ModelVariant.h"

namespace veltran {
namespace fs = std::filesystem;
using quorvane::Logging;

namespace {

// A file that cannot be opened throws, and the catch in fetchModelSupportConfig turns that into
// the fallback. An empty file comes back as an empty string, which then fails in the JSON parser
// and ends the same way.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The position in size order of the first variant description that `name` contains.
size_t sizeRank(const std::string& name) {
  // The first description found wins, so when one description is contained in another, their order
  // in kAllModelVariants decides the rank.
  for (size_t i = 0; i < kAllModelVariants.size(); ++i)
    if (name.find(description(kAllModelVariants[i])) != std::string::npos) return i;
  return kAllModelVariants.size();
}

}  // namespace

std::string deviceName() { return quorvane::ProcessInfo::hwModel(); }

ModelSupport recommendedModels() {
  Logging::debug("Running on " + deviceName());
  return fallbackModelSupportConfig().modelSupport(deviceName());
}

ModelSupportConfig fetchModelSupportConfig(const std::string& repository, const std::optional<fs::path>& downloadBase,
                                           const std::optional<std::string>& token, const std::string& remoteConfigName,
                                           const std::string& endpoint) {
  Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repository);
  try {
    quorvane::HubClient hub(downloadBase, token, endpoint, false);
    quorvane::HubRepo repo{repository};
    std::vector<std::string> files = hub.getFilenames(repo, kDefaultRevision, {remoteConfigName});
    if (files.empty()) {
      Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repository +
                    ", using fallback");
      return fallbackModelSupportConfig();
    }
    if (files.size() > 1)
      Logging::info("Multiple config files found (" + std::to_string(files.size()) +
                    "): " + quorvane::quotedList(files) + ". Using first matching file: " + files.front());
    fs::path folder = hub.snapshot(repo, kDefaultRevision, {files.front()});
    return ModelSupportConfig::fromJSON(readFile(folder / files.front()));
  } catch (const std::exception& error) {
    Logging::error(std::string("Fetch model support config failed with error: ") + error.what());
    return fallbackModelSupportConfig();
  }
}

ModelSupport recommendedRemoteModels(const std::string& repository, const std::optional<fs::path>& downloadBase,
                                     const std::optional<std::string>& token, const std::string& remoteConfigName,
                                     const std::string& endpoint) {
  return fetchModelSupportConfig(repository, downloadBase, token, remoteConfigName, endpoint)
      .modelSupport(deviceName());
}

std::vector<std::string> fetchAvailableModels(const std::string& repository, const std::vector<std::string>& patterns,
                                              const std::optional<fs::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName, const std::string& endpoint) {
  ModelSupport support = recommendedRemoteModels(repository, downloadBase, token, remoteConfigName, endpoint);
  std::vector<std::string> names;
  // A name that matches two patterns is pushed twice here and made single by orderedSet below; an
  // empty pattern list gives an empty result.
  for (const auto& pattern : patterns)
    for (const auto& name : quorvane::matching(support.supported, pattern)) names.push_back(name);
  return formatModelFiles(quorvane::orderedSet(names));
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& files) {
  std::vector<std::string> filters;
  for (ModelVariant variant : kAllModelVariants) {
    std::string text = description(variant);
    // The slash ties a description to the end of the folder name: "tiny/" is found in
    // "openai_whisper-tiny/" but not in "openai_whisper-tiny.en/". Descriptions with "large" go
    // without it, so that folders with a suffix, such as "openai_whisper-large-v3_947MB", can
    // match too.
    filters.push_back(text.find("large") == std::string::npos ? text + "/" : text);
  }
  std::vector<std::string> folders;
  for (const auto& file : files) {
    // Without a slash, find returns npos and substr keeps the entire text, so the bare model names
    // from fetchAvailableModels work like file paths.
    std::string folder = file.substr(0, file.find('/')) + "/";
    bool named =
        std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return folder.find(f) != std::string::npos; });
    if (named) folders.push_back(folder.substr(0, folder.size() - 1));
  }
  folders = quorvane::orderedSet(folders);
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    size_t rankA = sizeRank(a), rankB = sizeRank(b);
    return rankA != rankB ? rankA < rankB : a < b;
  });
  return folders;
}

}  // namespace veltran
