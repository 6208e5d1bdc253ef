// One of Parlavo's file writes in a process of its own, for WriteFaultTest to run under the preloaded
// file faults (tests/support/faults):
//   parlavo_test_writes store CONFIG_FOLDER KEY VALUE   a preference, with QSettings' user folder there;
//                                                       then prints KEY=<the value this process now reads>
//   parlavo_test_writes autostart ENTRY                 the autostart entry at that path
//   parlavo_test_writes move FROM TO                    the models folder
// Exit status 0 when the write succeeded, else 1 with the error's message on standard error.
#include "app/LoginItem.h"
#include "app/ModelsFolder.h"
#include "app/Preferences.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace {

int run(const std::function<void()>& write) {
  try {
    write();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

int store(const char* folder, const char* key, const char* value) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
  const int status = run([&] { parlavo::storePreference(key, QString(value)); });
  std::printf("%s=%s\n", key, qPrintable(parlavo::preferences().value(key).toString()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "store" && argc == 5) return store(argv[2], argv[3], argv[4]);
  if (command == "autostart" && argc == 3)
    return run([&] { parlavo::AutostartEntry(argv[2], "/usr/bin/parlavo").registerItem(); });
  if (command == "move" && argc == 4) return run([&] { parlavo::moveModelsFolder(argv[2], argv[3]); });
  std::fprintf(stderr, "usage: parlavo_test_writes store|autostart|move ARGUMENTS...\n");
  return 2;
}
