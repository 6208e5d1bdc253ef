// veltran run-model MODEL --input NAME=FILE.npy ... --output-dir DIR [--precision exact|fast]: one prediction
// of one compiled model, inputs read from .npy files and every output written as DIR/<output name>.npy.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/Npy.h"
#include "engine/Veltran.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

struct RunModelOptions {
  std::string model;
  std::vector<std::string> inputs;  // NAME=FILE
  std::string outputDir;
  ComputePrecision precision = ComputePrecision::fast;
};

// Builds the model's inputs from the NAME=FILE entries. A name is checked against the model and
// against the earlier entries before its file is read, so a mistyped or repeated name fails
// without loading that array.
quorvane::MLFeatureProvider readInputs(const quorvane::MLModel& model, const std::vector<std::string>& inputs) {
  quorvane::MLFeatureProvider provider;
  for (const auto& input : inputs) {
    // The first equals sign splits, so a path may hold more of them: "audio=run=1/x.npy" gives the
    // name "audio" and the file "run=1/x.npy". The option's check has made sure that there is one;
    // without it, npos + 1 would wrap to 0 and the whole text would serve as both name and file.
    size_t equals = input.find('=');
    std::string name = input.substr(0, equals), file = input.substr(equals + 1);
    if (!model.modelDescription().inputDescriptionsByName.contains(name))
      throw std::runtime_error("The model has no input named \"" + name + "\"");
    if (provider.featureValue(name)) throw std::runtime_error("Input \"" + name + "\" is given twice");
    provider.set(name, std::make_shared<quorvane::MLMultiArray>(quorvane::Npy::read(file)));
  }
  return provider;
}

// The output's file; an output name that is not a plain file name would write outside the folder.
fs::path outputFile(const fs::path& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::runtime_error("Output name \"" + name + "\" cannot be used as a file name");
  return folder / (name + ".npy");
}

int runModel(const RunModelOptions& options) {
  return runReportingFailure(options.model, [&] {
    // The precision is settled when the model is loaded, through the compute units it may use, and
    // not by the prediction.
    const auto units = options.precision == ComputePrecision::exact ? quorvane::MLComputeUnits::cpuOnly
                                                                    : quorvane::MLComputeUnits::all;
    auto model = quorvane::MLModel::load(options.model, {.computeUnits = units});
    // The inputs are read after loading because their names are checked against the model's
    // description. The output folder is made only after the prediction, so a run that fails before
    // then does not create it.
    quorvane::MLFeatureProvider outputs = model->prediction(readInputs(*model, options.inputs));
    fs::create_directories(options.outputDir);
    for (const auto& [name, array] : outputs.features()) {
      fs::path file = outputFile(options.outputDir, name);
      quorvane::Npy::write(file, *array);
      // Printed after the write has returned, so the listed paths are those of outputs already
      // written, even when a later output fails.
      std::printf("%s\n", file.c_str());
    }
  });
}

}  // namespace

void addRunModelCommand(CLI::App& app, CommandAction& selected) {
  // Shared because the parser's callback and the stored action both need the options after this
  // function has returned. The CLI options write straight into this object.
  auto options = std::make_shared<RunModelOptions>();
  auto* command = app.add_subcommand("run-model", "run one prediction of a compiled model on .npy inputs");
  command->add_option("MODEL", options->model, "compiled model folder (.mlmodelc)")->required();
  command->add_option("--input", options->inputs, "NAME=FILE.npy, once per input")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) {
            // An empty answer means the value is valid. Both sides must have text: in "x=" the
            // sign is at 1 and the size is 2, so 1 + 1 equals the size and the value is rejected,
            // as is "=x.npy".
            size_t equals = value.find('=');
            return equals == std::string::npos || equals == 0 || equals + 1 == value.size()
                       ? std::string("expected NAME=FILE.npy, got ") + value
                       : std::string();
          },
          "NAME=FILE"));
  command->add_option("--output-dir", options->outputDir, "folder for the outputs, one NAME.npy each")->required();
  const std::map<std::string, ComputePrecision> precisions{{"exact", ComputePrecision::exact},
                                                          {"fast", ComputePrecision::fast}};
  // The transformer replaces the typed name with its enum value and rejects other words. The
  // default string is only for the help; the default in force is the field's initialiser, so the
  // two must be changed together.
  command->add_option("--precision", options->precision, "exact (float32) or fast (the default)")
      ->transform(CLI::CheckedTransformer(precisions))
      ->default_str("fast");
  // Parsing only stores the action in `selected`; the model is not loaded until that action is
  // called.
  command->callback([&selected, options] { selected = [options] { return runModel(*options); }; });
}

}  // namespace veltran::cli
