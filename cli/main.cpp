// veltran: the command-line tool over the Veltran speech recognition library.
#include <exception>

#include "cli/Commands.h"
#include "engine/audio/AudioFile.h"

using namespace veltran::cli;

int main(int argc, char** argv) {
  veltran::capFFmpegAllocations();
  CLI::App app{"veltran: on-device speech recognition with Whisper models", "veltran"};
  CommandAction selected;
  buildApplication(app, selected);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    // CLI::Success derives from CLI::ParseError, so this handler must stay first or a request for
    // help would end as a usage error.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kExitUsage;
  }
  try {
    // Runs after parsing is over, so a failing command reports kExitFailure.
    return selected();
  } catch (const std::exception& error) {
    reportFailure(error.what());
    return kExitFailure;
  }
}
