#pragma once
// The inputs of one transcribe run: the files named on the command line followed by those of a manifest
// (one path per line; "-" reads standard input). Blank lines are skipped and a file listed twice, under
// any of its names (a.wav, ./a.wav, its absolute path), is transcribed once. Plain functions;
// single-threaded.

#include <string>
#include <vector>

namespace veltran::cli {

// The paths listed in `manifest` ("-": standard input), surrounding white space removed, in order.
// Throws std::runtime_error naming the manifest when it cannot be read.
std::vector<std::string> readManifest(const std::string& manifest);

// The absolute path of `path` with ".", ".." and symbolic links resolved as far as the path exists: the
// same for every name of one file.
std::string canonicalInputPath(const std::string& path);

// `files` then `listed`, each file once (compared by canonical path), under the name of its first place.
std::vector<std::string> inputList(const std::vector<std::string>& files, const std::vector<std::string>& listed);

}  // namespace veltran::cli
