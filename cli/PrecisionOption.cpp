/*
 * Translates between the text of --precision and the compute options of the two model stages.
 * parsePrecision reads the comma list from left to right over a default of fast for both, and
 * precisionText spells the outcome stage by stage. The option runs the parser once as a check and
 * once more to store the result.
 */
#include "cli/PrecisionOption.h"

#include "cli/Commands.h"

#include <sstream>
#include <stdexcept>

namespace veltran::cli {

namespace {

// Looks up `name` but quotes `item`, so that an error shows the whole entry as typed, including
// its stage.
ComputePrecision precisionOrThrow(const std::string& name, const std::string& item) {
  if (auto precision = precisionNamed(name)) return *precision;
  throw std::invalid_argument("expected exact or fast, got \"" + item + "\"");
}

}  // namespace

ModelComputeOptions parsePrecision(const std::string& value) {
  ComputePrecision encoder = ComputePrecision::fast, decoder = ComputePrecision::fast;
  std::istringstream items(value);
  std::string item;
  bool any = false;
  while (std::getline(items, item, ',')) {
    any = true;
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      // A bare name sets both stages and overrides what came before: "decoder=exact,fast" ends
      // with both fast, while "fast,decoder=exact" keeps the decoder exact.
      encoder = decoder = precisionOrThrow(item, item);
      continue;
    }
    const std::string stage = item.substr(0, equals);
    const ComputePrecision precision = precisionOrThrow(item.substr(equals + 1), item);
    if (stage == "encoder") encoder = precision;
    else if (stage == "decoder") decoder = precision;
    else throw std::invalid_argument("no stage named \"" + stage + "\" (the stages are encoder and decoder)");
  }
  // getline yields no item after a trailing comma, so "fast," has to be caught here. back() is
  // reached only when an item was read, which means the value is not empty.
  if (!any || value.back() == ',') throw std::invalid_argument("expected exact, fast or STAGE=exact|fast");
  return ModelComputeOptions::withPrecision(encoder, decoder);
}

std::string precisionText(const ModelComputeOptions& options) {
  return "encoder=" + precisionName(options.encoderPrecision()) +
         ",decoder=" + precisionName(options.decoderPrecision());
}

void addPrecisionOption(CLI::App& command, ModelComputeOptions& options) {
  command
      .add_option_function<std::string>(
          "--precision", [&options](const std::string& value) { options = parsePrecision(value); },
          "fast (default: 8-bit weights and the CPU's reduced-precision products) or exact (float32); "
          "per stage: encoder=exact, decoder=fast, ... (a comma list)")
      ->check(parsedBy([](const std::string& value) { parsePrecision(value); }, "PRECISION"));
}

}  // namespace veltran::cli
