/*
 * Finds the tokenizer that belongs to a Whisper model variant, on disk if possible and from the
 * Hub otherwise. loadTokenizer maps the variant to a repository, picks the first candidate folder
 * that holds a tokenizer file and tries to load it. Problems with a local copy are logged and lead
 * to a download, while problems with a fetched one reach the caller as exceptions. Both ways check
 * the configuration file before the tokenizer itself is read.
 */
#include "engine/text/TokenizerLoader.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine-support/base/Logging.h"
#include "engine-support/hub/HubClient.h"
#include "engine/common/WhisperError.h"

namespace veltran {

namespace fs = std::filesystem;
using quorvane::Logging;

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kTokenizerConfigFile = "tokenizer_config.json";
// What a tokenizer fetch takes from the repository: the tokenizer and the small files describing it,
// never the model weights beside them.
const std::vector<std::string> kTokenizerFiles = {kTokenizerFile,        kTokenizerConfigFile, "vocab.json",
                                                  "merges.txt",          "special_tokens_map.json",
                                                  "added_tokens.json",   "normalizer.json"};

// Looks for tokenizer.json alone; whether the folder can really be used is decided later by
// loadLocalTokenizer. The order of the candidates is their priority.
std::optional<fs::path> firstFolderWithTokenizer(const std::vector<fs::path>& candidates) {
  for (const fs::path& folder : candidates) {
    fs::path file = folder / kTokenizerFile;
    // With an error code, is_regular_file does not throw; a path that cannot be examined counts as
    // not found.
    std::error_code error;
    bool found = fs::is_regular_file(file, error);
    Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found"));
    if (found) {
      Logging::debug("Found local tokenizer at " + folder.string());
      return folder;
    }
  }
  Logging::debug("No tokenizer found in any local search paths");
  return std::nullopt;
}

// The configuration must be a JSON object; its settings are those of the byte-level BPE already read.
void checkTokenizerConfig(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  nlohmann::json config;
  try {
    // A file that is empty or cannot be opened gives the parser no input, which it reports as a
    // parse error, so those cases are covered by the catch as well.
    config = nlohmann::json::parse(stream);
  } catch (const nlohmann::json::exception& error) {
    throw WhisperError::tokenizerUnavailable("Invalid tokenizer configuration " + file.string() + ": " + error.what());
  }
  // "{}" passes, while "[]" is valid JSON but refused.
  if (!config.is_object())
    throw WhisperError::tokenizerUnavailable("Invalid tokenizer configuration " + file.string() + ": not a JSON object");
}

// Gives null instead of throwing when the folder cannot be used, which is the sign for
// loadTokenizer to turn to the Hub.
std::shared_ptr<WhisperTokenizerWrapper> loadLocalTokenizer(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_regular_file(folder / kTokenizerConfigFile, error)) {
    Logging::debug("Tokenizer configuration not found in local config");
    return nullptr;
  }
  try {
    checkTokenizerConfig(folder / kTokenizerConfigFile);
    auto tokenizer = BPETokenizer::fromFile(folder / kTokenizerFile);
    Logging::debug("Loading tokenizer from " + folder.string());
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
  } catch (const std::exception& error) {
    // The reason is only logged here, so the debug log is the place to see why a local copy was
    // passed over.
    Logging::debug(std::string("Error loading local tokenizer: ") + error.what());
    return nullptr;
  }
}

}  // namespace

std::string tokenizerNameForVariant(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny: return "openai/whisper-tiny";
    case ModelVariant::tinyEn: return "openai/whisper-tiny.en";
    case ModelVariant::base: return "openai/whisper-base";
    case ModelVariant::baseEn: return "openai/whisper-base.en";
    case ModelVariant::small: return "openai/whisper-small";
    case ModelVariant::smallEn: return "openai/whisper-small.en";
    case ModelVariant::medium: return "openai/whisper-medium";
    case ModelVariant::mediumEn: return "openai/whisper-medium.en";
    case ModelVariant::large: return "openai/whisper-large";
    case ModelVariant::largev2: return "openai/whisper-large-v2";
    case ModelVariant::largev3: return "openai/whisper-large-v3";
  }
  // Reached for a value that none of the cases names.
  return "openai/whisper-tiny";
}

// Gives an empty string when both files are present, otherwise a phrase for messages: with neither
// there it is "tokenizer.json and tokenizer_config.json".
std::string missingTokenizerFiles(const fs::path& folder) {
  std::string missing;
  for (const char* name : {kTokenizerFile, kTokenizerConfigFile}) {
    std::error_code error;
    if (fs::is_regular_file(folder / name, error)) continue;
    missing += (missing.empty() ? "" : " and ") + std::string(name);
  }
  return missing;
}

fs::path repositoryLocation(const std::string& repoId, const std::optional<fs::path>& downloadBase) {
  // The repository id contains a slash and so adds two levels: base "data" and
  // "openai/whisper-tiny" give data/models/openai/whisper-tiny. The default base is computed even
  // when downloadBase is given, because it is an argument of value_or.
  return downloadBase.value_or(quorvane::HubClient::defaultDownloadBase()) / "models" / repoId;
}

std::shared_ptr<WhisperTokenizerWrapper> loadTokenizer(ModelVariant variant,
                                                       const std::optional<fs::path>& tokenizerFolder,
                                                       const std::vector<fs::path>& additionalSearchPaths,
                                                       bool useBackgroundSession, const std::string& endpoint) {
  const std::string repoId = tokenizerNameForVariant(variant);
  const fs::path hubLocation = repositoryLocation(repoId, tokenizerFolder);
  // Searched in this order: the repository's place under the download base, then the given folder
  // itself, which may hold the files directly, then the additional paths.
  std::vector<fs::path> candidates{hubLocation};
  if (tokenizerFolder) candidates.push_back(*tokenizerFolder);
  candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

  // Only the first folder found is tried. If it fails to load, the download follows and the later
  // candidates are not visited.
  if (auto folder = firstFolderWithTokenizer(candidates))
    if (auto tokenizer = loadLocalTokenizer(*folder)) return tokenizer;

  Logging::debug("Downloading tokenizer from Hub at " + hubLocation.string());
  return fetchTokenizerFromHub(repoId, tokenizerFolder, useBackgroundSession, endpoint);
}

std::shared_ptr<WhisperTokenizerWrapper> fetchTokenizerFromHub(const std::string& repoId,
                                                               const std::optional<fs::path>& downloadBase,
                                                               bool useBackgroundSession, const std::string& endpoint) {
  quorvane::HubClient client(downloadBase, std::nullopt, endpoint, useBackgroundSession);
  // Errors thrown by the download lie outside the try block below and reach the caller unchanged.
  const fs::path folder = client.snapshot(quorvane::HubRepo{repoId}, "main", kTokenizerFiles);
  // A repository need not hold all the files asked for, and these two are required. Checking here
  // lets the message name the repository and endpoint instead of a local path.
  for (const char* required : {kTokenizerFile, kTokenizerConfigFile}) {
    std::error_code error;
    if (!fs::is_regular_file(folder / required, error))
      throw WhisperError::tokenizerUnavailable("Repository " + repoId + " at " + endpoint + " has no " + required);
  }
  try {
    checkTokenizerConfig(folder / kTokenizerConfigFile);
    // fromFile may also write its compact form, as it does for a local folder.
    return std::make_shared<WhisperTokenizerWrapper>(BPETokenizer::fromFile(folder / kTokenizerFile), folder);
  } catch (const WhisperError&) {
    // These already say which file is wrong and why, so they pass as they are; the handler below
    // wraps the remaining standard exceptions. This one must come first, or the general handler
    // could take them.
    throw;
  } catch (const std::exception& error) {
    throw WhisperError::tokenizerUnavailable("The tokenizer of " + repoId + " fetched into " + folder.string() +
                                             " cannot be used: " + error.what());
  }
}

}  // namespace veltran
