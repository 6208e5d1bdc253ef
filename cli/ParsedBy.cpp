// parsedBy: option values checked by the parser that later reads them, so that a rejected value's usage
// message is the parser's own. Part of the commands' library, which every option of theirs needs.
#include <stdexcept>

#include "cli/Commands.h"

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

}  // namespace veltran::cli
