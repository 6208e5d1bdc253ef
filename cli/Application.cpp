// The veltran tool's command line, shared by main and the fuzz harness of its argument parsing.
#include <stdexcept>

#include "cli/Commands.h"
#include "cli/LogLevelOption.h"

namespace veltran::cli {

CLI::Validator parsedBy(std::function<void(const std::string&)> parse, const std::string& name) {
  return CLI::Validator(
      [parse = std::move(parse)](std::string& value) {
        try {
          parse(value);
          return std::string();
        } catch (const std::invalid_argument& error) {
          return std::string(error.what());
        }
      },
      name);
}

void buildApplication(CLI::App& app, CommandAction& selected) {
  app.require_subcommand(1);
  app.fallthrough();  // global options such as --log-level may follow the subcommand's name
  addLogLevelOption(app);
  addTranscribeCommand(app, selected);
  addDetectLanguageCommand(app, selected);
  addStreamCommand(app, selected);
  addDevicesCommand(app, selected);
  addDownloadCommand(app, selected);
  addModelsCommand(app, selected);
  addConvertCommand(app, selected);
  addInspectCommand(app, selected);
  addRunModelCommand(app, selected);
  addMakeTestModelCommand(app, selected);
  addMergeReportCommand(app, selected);
}

}  // namespace veltran::cli
