/*
 * Passes the generated tokenizer to the test checkpoint generator, which writes the whole folder;
 * its other options keep their defaults.
 */
#include "support/MicroCheckpoint.h"

#include "support/TokenizerTestData.h"
#include "tools/TestModelGenerator.h"

namespace testsupport {

void writeMicroCheckpoint(const std::filesystem::path& folder) {
  veltran::tools::TestCheckpointOptions options;
  options.tokenizerJson = tokenizer_test_data::whisperTokenizerJson(false);
  veltran::tools::generateTestCheckpoint(folder, options);
}

}  // namespace testsupport
