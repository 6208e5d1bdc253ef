/*
 * Creates a uniquely named folder through mkdtemp, which replaces the X's of the pattern in place,
 * and deletes it again in the destructor.
 */
#include "cli/ScratchFolder.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace veltran::cli {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltran-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("Cannot create a temporary folder in " + fs::temp_directory_path().string());
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // With an error code remove_all reports failure without throwing, which would end the process
  // from a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace veltran::cli
