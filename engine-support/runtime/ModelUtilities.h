#pragma once
// Queries over model descriptions and model folders.

#include <filesystem>
#include <optional>
#include <string>

#include "engine-support/runtime/MLModel.h"

namespace quorvane {

struct ModelUtilities {
  // The dimension at `position` of the named input's (output's) shape constraint; nothing when the model
  // is absent, has no feature of that name, the feature is not a multi-array, has no constraint, or the
  // position lies beyond the shape.
  static std::optional<int> getModelInputDimension(const MLModel* model, const std::string& named, int position);
  static std::optional<int> getModelOutputDimension(const MLModel* model, const std::string& named, int position);
  static std::optional<int> getModelInputDimention(const MLModel* model, const std::string& named, int position) {
    return getModelInputDimension(model, named, position);
  }
  static std::optional<int> getModelOutputDimention(const MLModel* model, const std::string& named, int position) {
    return getModelOutputDimension(model, named, position);
  }

  // The first "*.mlmodelc" entry of the folder; else the first "*.mlpackage" entry extended by
  // "Data/com.apple.CoreML/model.mlmodel"; else nothing (also when the folder cannot be listed).
  static std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& inFolder);
  // folder/name.mlmodelc. Recursive: that path when it exists, else the first item of a recursive walk
  // named name.mlmodelc, else folder/name.mlmodelc.
  static std::filesystem::path detectModelURL(const std::filesystem::path& inFolder, const std::string& named,
                                              bool recursive);
  // folder/name.mlmodelc when it exists; else folder/name.mlpackage/Data/com.apple.CoreML/model.mlmodel
  // when that exists; else folder/name.mlmodelc.
  static std::filesystem::path detectModelURL(const std::filesystem::path& inFolder, const std::string& named);
};

}  // namespace quorvane
