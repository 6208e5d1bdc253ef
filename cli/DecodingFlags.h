#pragma once
// The decoding options a user can set on the command line for transcribe and stream, and their
// translation into the engine's DecodingOptions. Prompt and prefix texts become tokens with the loaded
// model's tokenizer, so the options are complete only once the engine is built. Plain values filled while
// parsing; single-threaded.

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/decoding/DecodingOptions.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran::cli {

struct DecodingFlags {
  DecodingOptions options;  // the engine's defaults, overwritten by the flags given
  std::string language;     // code or name; empty: not given
  std::string prompt;
  std::string prefix;
  std::string task = "transcribe";
  std::string chunking = "none";

  // The options with language, chunking, prompt and prefix applied; the texts are encoded with
  // `tokenizer`. Throws std::runtime_error when a prompt or prefix is given and there is no tokenizer.
  DecodingOptions resolve(const WhisperTokenizer* tokenizer) const;
};

// Adds --language, --task, --temperature, --temperature-increment, --fallback-count, --sample-length,
// --word-timestamps, --without-timestamps, --skip-special-tokens, --chunking, --workers, --prompt, --prefix, --clip-timestamps,
// --beam-size, --patience, --no-speech-threshold, --logprob-threshold, --first-token-logprob-threshold,
// --compression-ratio-threshold and --length-penalty (a number, or "none"). Bad values are usage errors.
void addDecodingFlags(CLI::App& command, DecodingFlags& flags);
// The same without --workers, for a command whose --workers counts something else.
void addDecodingFlagsExceptWorkers(CLI::App& command, DecodingFlags& flags);

}  // namespace veltran::cli
