#pragma once
// The base names of the files one run writes for its inputs: the input's name without its extension,
// and for inputs whose names collide (a/talk.wav, b/talk.mp3) a distinguishing suffix on every one after
// the first ("talk-2"), chosen so that no input's plain name is taken. The names depend only on the list
// of inputs, so every shard of a split run, and every rerun, gives an input the same name.

#include <string>
#include <vector>

namespace veltran::cli {

// One base name per input path, in input order, all distinct.
std::vector<std::string> uniqueOutputNames(const std::vector<std::string>& inputPaths);

}  // namespace veltran::cli
