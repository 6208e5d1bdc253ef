// veltran detect-language [options] FILE: the spoken language of the file's first 30 seconds, then the
// most probable languages the detection scored, with their probabilities (the engine reports
// log-probabilities; they are printed as probabilities).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/Commands.h"
#include "cli/Engine.h"
#include "cli/PrecisionOption.h"

namespace veltran::cli {

namespace {

// `model` also carries the compute settings that the precision option fills in, and loadEngine
// hands them to the engine.
struct DetectLanguageOptions {
  std::string file;
  ModelOptions model;
  int top = 5;
};

// Ranks by log-probability, which gives the same order as probability, and converts only for
// printing: -0.6931 is shown as 0.5000.
void printDetection(const LanguageDetection& detection, int top) {
  std::vector<std::pair<std::string, float>> ranked(detection.langProbs.begin(), detection.langProbs.end());
  // Stable, so languages with equal scores keep the order in which langProbs lists them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The min keeps resize from growing the list with blank entries: with 3 scored languages and
  // --top 5, 3 are printed. The cast relies on the option's positive-number check.
  ranked.resize(std::min(ranked.size(), size_t(top)));
  std::printf("%s\n", detection.language.c_str());
  for (const auto& [code, logProbability] : ranked)
    std::printf("  %-4s %.4f\n", code.c_str(), std::exp(double(logProbability)));
}

// makeEngine has already printed its failure line when it returns null, so this only sets the exit
// status. Errors during detection are reported under the file's name instead.
int detectLanguage(const DetectLanguageOptions& options) {
  std::unique_ptr<Veltran> engine = makeEngine(options.model);
  if (!engine) return kExitFailure;
  return runReportingFailure(options.file,
                             [&] { printDetection(engine->detectLanguage(options.file), options.top); });
}

}  // namespace

void addDetectLanguageCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<DetectLanguageOptions>();
  auto* command = app.add_subcommand("detect-language", "print the spoken language and the most probable languages");
  command->add_option("FILE", options->file, "audio or video file")->required();
  addModelChoiceOptions(*command, options->model);
  addPrecisionOption(*command, options->model.compute);
  command->add_option("--top", options->top, "how many probabilities to list")->capture_default_str()->check(CLI::PositiveNumber);
  // Parsing merely stores the action in `selected`. Both lambdas hold the shared pointer by value,
  // which keeps the options alive after this function returns.
  command->callback([&selected, options] { selected = [options] { return detectLanguage(*options); }; });
}

}  // namespace veltran::cli
