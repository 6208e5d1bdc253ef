// The veltran tool's command line, shared by main and the fuzz harness of its argument parsing.
#include "cli/Commands.h"
#include "cli/LogLevelOption.h"
#include "server/ServeCommand.h"

namespace veltran::cli {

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
  server::addServeCommand(app, selected);
}

}  // namespace veltran::cli
