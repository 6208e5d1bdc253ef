/*
 * Answers macOS-style control names from Linux sources. Each accessor asks stringFromSysctl for
 * one name, which picks a reader for /proc/cpuinfo, the DMI directory or sysconf. The accessors
 * keep their first answer in a function-local static, whereas a direct call to stringFromSysctl
 * reads the source again.
 */
#include "engine-support/base/ProcessInfo.h"

#include <fstream>
#include <set>
#include <string_view>
#include <unistd.h>

namespace quorvane {
namespace {

std::string trim(std::string text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // Text of nothing but whitespace has no first character to keep and gives an empty string.
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string cpuinfoField(std::string_view key) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    size_t colon = line.find(':');
    // Keys in cpuinfo are padded with tabs before the colon, so both sides are trimmed before use.
    if (colon != std::string::npos && trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return "";
}

// Physical cores: distinct (physical id, core id) pairs.
std::string physicalCoreCount() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  // physicalId lives outside the loop because a processor's two ids stand on separate lines, with
  // "physical id" ahead of "core id". Two sockets with two cores of two threads each list eight
  // processors but leave four distinct pairs, so the result is 4.
  std::string line, physicalId;
  while (std::getline(cpuinfo, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (key == "physical id") physicalId = value;
    if (key == "core id") cores.emplace(physicalId, value);
  }
  // Some machines, many ARM ones among them, list no core ids; the count of online logical
  // processors stands in.
  if (cores.empty()) return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  return std::to_string(cores.size());
}

std::string firstLineOf(const char* path) {
  std::ifstream file(path);
  std::string line;
  // If the file cannot be opened, line stays empty and so does the result.
  std::getline(file, line);
  return trim(line);
}

}  // namespace

std::string ProcessInfo::stringFromSysctl(const std::string& name) {
  if (name == "machdep.cpu.brand_string") return cpuinfoField("model name");
  if (name == "machdep.cpu.core_count") return physicalCoreCount();
  if (name == "machdep.cpu.thread_count") return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  if (name == "machdep.cpu.vendor") return cpuinfoField("vendor_id");
  if (name == "machdep.cpu.family") return cpuinfoField("cpu family");
  if (name == "hw.model") return firstLineOf("/sys/class/dmi/id/product_name");
  return "";
}

// Initialisation of a local static is thread-safe, so concurrent first callers wait for a single
// read.
const std::string& ProcessInfo::processor() { static const std::string v = stringFromSysctl("machdep.cpu.brand_string"); return v; }
const std::string& ProcessInfo::cores() { static const std::string v = stringFromSysctl("machdep.cpu.core_count"); return v; }
const std::string& ProcessInfo::threads() { static const std::string v = stringFromSysctl("machdep.cpu.thread_count"); return v; }
const std::string& ProcessInfo::vendor() { static const std::string v = stringFromSysctl("machdep.cpu.vendor"); return v; }
const std::string& ProcessInfo::family() { static const std::string v = stringFromSysctl("machdep.cpu.family"); return v; }
const std::string& ProcessInfo::hwModel() { static const std::string v = stringFromSysctl("hw.model"); return v; }

}  // namespace quorvane
