#pragma once
// Finds and loads the tokenizer of a model variant: tokenizer.json (with tokenizer_config.json) from the
// first local folder that has it — the tokenizer repository's local copy under the tokenizer folder, the
// tokenizer folder itself, then any extra search folders — otherwise from the model repository service.
// Stateless; every function may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ModelVariant.h"
#include "engine/WhisperTokenizer.h"

namespace veltran {

// The repository holding a variant's tokenizer: "openai/whisper-base", "openai/whisper-tiny.en", ….
std::string tokenizerNameForVariant(ModelVariant variant);

// Where a repository lives under a download base: base/models/<repoId>. Without a base, the repository
// client's default base ($XDG_CACHE_HOME/veltran, else ~/.cache/veltran).
std::filesystem::path repositoryLocation(const std::string& repoId,
                                         const std::optional<std::filesystem::path>& downloadBase);

// The tokenizer of the variant, its folder recorded as the one it was read from. Unusable local files
// are logged at debug level and skipped. Throws WhisperError when no local folder has a usable
// tokenizer and fetching it fails.
std::shared_ptr<WhisperTokenizerWrapper> loadTokenizer(ModelVariant variant,
                                                       const std::optional<std::filesystem::path>& tokenizerFolder,
                                                       const std::vector<std::filesystem::path>& additionalSearchPaths,
                                                       bool useBackgroundSession);

// Fetches the tokenizer of the repository into its location under the download base. Fetching is not
// built yet: this throws WhisperError (tokenizerUnavailable) saying where the files are expected.
std::shared_ptr<WhisperTokenizerWrapper> fetchTokenizerFromHub(const std::string& repoId,
                                                               const std::optional<std::filesystem::path>& downloadBase,
                                                               bool useBackgroundSession);

}  // namespace veltran
