#pragma once
// Machine facts read once from Linux (/proc/cpuinfo, DMI) and kept for the life of the process.
// Thread-safe.

#include <string>

namespace quorvane {

struct ProcessInfo {
  // The Linux source behind each of the named controls: "machdep.cpu.brand_string",
  // "machdep.cpu.core_count", "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family"
  // and "hw.model". Unknown names and unreadable sources give "".
  static std::string stringFromSysctl(const std::string& name);

  static const std::string& processor();
  static const std::string& cores();
  static const std::string& threads();
  static const std::string& vendor();
  static const std::string& family();
  // The hardware model identifier (DMI product name), used to look up device support.
  static const std::string& hwModel();
};

}  // namespace quorvane
