#pragma once
// Finds and loads the tokenizer of a model variant: tokenizer.json (with tokenizer_config.json) from the
// first local folder that has it — the tokenizer repository's local copy under the tokenizer folder, the
// tokenizer folder itself, then any extra search folders — otherwise fetched from the model repository
// service into that repository copy. Stateless; every function may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/Constants.h"
#include "engine/models/ModelVariant.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran {

// The repository holding a variant's tokenizer: "openai/whisper-base", "openai/whisper-tiny.en", ….
std::string tokenizerNameForVariant(ModelVariant variant);

// Where a repository lives under a download base: base/models/<repoId>. Without a base, the repository
// client's default base ($XDG_CACHE_HOME/veltran, else ~/.cache/veltran).
std::filesystem::path repositoryLocation(const std::string& repoId,
                                         const std::optional<std::filesystem::path>& downloadBase);

// The tokenizer of the variant, its folder recorded as the one it was read from. Unusable local files
// are logged at debug level and skipped; then the tokenizer is fetched from the service at `endpoint`.
// Throws what fetchTokenizerFromHub throws.
std::shared_ptr<WhisperTokenizerWrapper> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession,
    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

// The tokenizer files a local folder lacks ("tokenizer.json", "tokenizer.json and tokenizer_config.json");
// empty when both are there.
std::string missingTokenizerFiles(const std::filesystem::path& folder);

// Downloads the repository's tokenizer files (tokenizer.json, tokenizer_config.json and the small
// vocabulary files beside them) into its location under the download base and loads them. Throws
// quorvane::HubClientError when the service fails, WhisperError (tokenizerUnavailable) when the
// repository has no usable tokenizer.json.
std::shared_ptr<WhisperTokenizerWrapper> fetchTokenizerFromHub(
    const std::string& repoId, const std::optional<std::filesystem::path>& downloadBase, bool useBackgroundSession,
    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

}  // namespace veltran
