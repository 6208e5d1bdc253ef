// veltran inspect MODEL_FOLDER: the inputs and outputs (name, shape, element type) and hyper-parameters
// of one compiled model folder, or of every model in a variant folder.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cli/Commands.h"
#include "engine-support/runtime/MLModel.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

// A model.json inside or one of the two extensions is enough; the .mlmodelc extension alone is
// not.
bool isModel(const fs::path& path) {
  return fs::exists(path / "model.json") || path.extension() == ".mlpackage" || path.extension() == ".mlmodel";
}

// The models to show: the folder itself when it is one, else the models inside it, by name.
std::vector<fs::path> modelsIn(const fs::path& folder) {
  // Tested first because iterating over a missing folder would throw a longer library message.
  if (!fs::exists(folder)) throw std::runtime_error("No such file or folder");
  // A folder that is itself a model is not searched for further models.
  if (isModel(folder)) return {folder};
  std::vector<fs::path> models;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_directory() && isModel(entry.path())) models.push_back(entry.path());
  if (models.empty()) throw std::runtime_error("No models (*.mlmodelc or *.mlpackage) in this folder");
  // Directory iteration has no defined order; sorting keeps the output the same from run to run.
  std::sort(models.begin(), models.end());
  return models;
}

// Writes a shape such as 1, 80, 3000 as "[1, 80, 3000]". A feature without a shape constraint
// gives "[?]", while a constraint with no dimensions gives "[]".
std::string shapeText(const quorvane::MLFeatureDescription& feature) {
  if (!feature.shapeConstraint) return "[?]";
  std::string text = "[";
  for (size_t i = 0; i < feature.shapeConstraint->size(); ++i)
    text += (i ? ", " : "") + std::to_string((*feature.shapeConstraint)[i]);
  return text + "]";
}

// The column widths are minimums: a longer name or shape is printed whole and pushes the rest of
// its line to the right.
void printFeatures(const char* role, const std::map<std::string, quorvane::MLFeatureDescription>& features) {
  for (const auto& [name, feature] : features)
    std::printf("  %-7s %-26s %-22s %s\n", role, name.c_str(), shapeText(feature).c_str(),
                std::string(quorvane::dataTypeName(feature.dataType)).c_str());
}

// Loads the model before printing anything, so one that fails to load leaves no partial block of
// its own.
void printModel(const fs::path& path) {
  auto model = quorvane::MLModel::load(path);
  const auto& description = model->modelDescription();
  std::printf("%s (%s)\n", path.filename().c_str(), description.kind.c_str());
  printFeatures("input", description.inputDescriptionsByName);
  printFeatures("output", description.outputDescriptionsByName);
  for (const auto& [key, value] : description.hyperParameters.items())
    std::printf("  %-7s %-26s %s\n", "param", key.c_str(), value.dump().c_str());
}

int inspect(const std::string& folder) {
  return runReportingFailure(folder, [&] {
    // Models are loaded and printed one after another. If the second of three throws, the first
    // stays on standard output, the third is not tried and the command fails.
    for (const auto& model : modelsIn(folder)) printModel(model);
  });
}

}  // namespace

void addInspectCommand(CLI::App& app, CommandAction& selected) {
  // Shared with the callback and the recorded action, because the parser writes the folder name
  // after this function has returned.
  auto folder = std::make_shared<std::string>();
  auto* command = app.add_subcommand("inspect", "show a model's inputs, outputs, shapes, element types and hyper-parameters");
  command->add_option("MODEL_FOLDER", *folder, "a compiled model folder (.mlmodelc) or a variant folder")->required();
  command->callback([&selected, folder] { selected = [folder] { return inspect(*folder); }; });
}

}  // namespace veltran::cli
