#include "app/ModelsFolder.h"

#include "app/AppTestEnvironment.h"
#include "support/TestProcess.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace parlavo {
namespace {

namespace fs = std::filesystem;
using testsupport::filesBelow;

void writeModel(const fs::path& folder) {
  fs::create_directories(folder / "converted/openai_whisper-base");
  std::ofstream(folder / "converted/openai_whisper-base/weights.safetensors") << std::string(4096, 'w');
  std::ofstream(folder / "converted/openai_whisper-base/config.json") << "{}";
}

// The models live in $XDG_DATA_HOME/parlavo/models; the first start with the earlier folder moves it over
// (failures across file systems are the fault-injection tests' part).
TEST(ModelsFolderTest, TheFirstStartMovesTheEarlierFolderOver) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const fs::path data = home.path().toStdString() + "/share";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path folder = data / "parlavo/models", legacy = data / "com.parlavo.app/Models";
  EXPECT_EQ(modelsFolder(), folder);
  EXPECT_EQ(legacyModelsFolder(), legacy);

  EXPECT_EQ(prepareModelsFolder(), folder) << "nothing to move";
  EXPECT_FALSE(fs::exists(folder));

  writeModel(legacy);
  const auto models = filesBelow(legacy);
  fs::create_directories(folder);  // an empty new folder is no obstacle
  EXPECT_EQ(prepareModelsFolder(), folder);
  EXPECT_EQ(filesBelow(folder), models);
  EXPECT_FALSE(fs::exists(legacy));

  writeModel(legacy);
  std::ofstream(legacy / "converted/openai_whisper-base/config.json") << "{\"other\": true}";
  EXPECT_EQ(prepareModelsFolder(), folder) << "both hold models: the new folder is used";
  EXPECT_EQ(filesBelow(folder), models);
  EXPECT_TRUE(fs::exists(legacy / "converted/openai_whisper-base/config.json")) << "and the old one is left alone";
}

}  // namespace
}  // namespace parlavo
