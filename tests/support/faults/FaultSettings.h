#pragma once
// The environment of the fault-injection library (FaultInjection.c) for one fault written in the short
// form "<call>:<error>:<path part>[:<calls let through>]", such as "rename:EIO:settings.conf$": the first
// calls of that kind on a path holding the part succeed, the later ones fail with the error. Header-only.

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The fault's settings, as "NAME=value" entries; the library itself is preloaded apart (LD_PRELOAD).
inline std::vector<std::string> fileFaultSettings(const std::string& fault) {
  std::vector<std::string> fields;
  std::stringstream stream(fault);
  for (std::string field; std::getline(stream, field, ':');) fields.push_back(field);
  return {"VELTRAN_FAULT_CALLS=" + fields.at(0), "VELTRAN_FAULT_ERRNO=" + fields.at(1),
          "VELTRAN_FAULT_PATH=" + fields.at(2),
          "VELTRAN_FAULT_AFTER=" + (fields.size() > 3 ? fields[3] : std::string("0"))};
}

}  // namespace testsupport
