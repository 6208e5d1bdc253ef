// Fuzzes the veltran tool's argument parsing: the input is the command line, one argument per
// NUL-separated piece. Only parsing runs (it stores the chosen command without running it), so any
// command line must end in a chosen command, help, or a usage error.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/Commands.h"

namespace {

std::vector<std::string> splitArguments(std::string_view input) {
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = splitArguments(fuzzsupport::asText(data, size));
  std::vector<const char*> argv{"veltran"};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());

  CLI::App app{"veltran", "veltran"};
  veltran::cli::CommandAction selected;
  veltran::cli::buildApplication(app, selected);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success&) {
    (void)app.help();  // --help: the help text must build for any subcommand chosen so far
  } catch (const CLI::ParseError&) {
    // A usage error is the expected answer to a bad command line.
  }
  return 0;
}
