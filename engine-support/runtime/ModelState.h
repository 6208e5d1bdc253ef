#pragma once
// ModelState is the engine's model lifecycle state, shared by the engine and by callers that report
// download progress in the same terms. A plain value.

#include <ostream>
#include <string>

namespace quorvane {

enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading", "Downloaded".
std::string description(ModelState state);
// True for the transitional states: unloading, loading, prewarming, downloading.
bool isBusy(ModelState state);

inline std::ostream& operator<<(std::ostream& out, ModelState state) { return out << description(state); }

}  // namespace quorvane
