#pragma once
// The inputs of one transcribe run: the files named on the command line followed by those of a manifest
// (one path per line; "-" reads standard input). Blank lines are skipped and a path listed twice is
// transcribed once. Plain functions; single-threaded.

#include <string>
#include <vector>

namespace veltran::cli {

// The paths listed in `manifest` ("-": standard input), surrounding white space removed, in order.
// Throws std::runtime_error naming the manifest when it cannot be read.
std::vector<std::string> readManifest(const std::string& manifest);

// `files` then `listed`, each path once, at its first place.
std::vector<std::string> inputList(const std::vector<std::string>& files, const std::vector<std::string>& listed);

}  // namespace veltran::cli
