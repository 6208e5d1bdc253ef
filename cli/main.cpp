// veltran: the command-line tool over the Veltran speech recognition library.
#include <exception>

#include "cli/Commands.h"
#include "cli/LogLevelOption.h"

using namespace veltran::cli;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"veltran: on-device speech recognition with Whisper models", "veltran"};
  CommandAction selected;
  buildApplication(app, selected);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kExitUsage;
  }
  try {
    return selected();
  } catch (const std::exception& error) {
    reportFailure(error.what());
    return kExitFailure;
  }
}
