// veltran devices: the audio input devices, one "<id>\t<name>" line each.
#include <cstdio>

#include "cli/Commands.h"
#include "engine/audio/AudioProcessor.h"

namespace veltran::cli {

namespace {

int listDevices() {
  AudioProcessor processor;
  auto devices = processor.getAudioDevices();
  // The notice goes to standard error, so a script reading the list sees empty output; the exit
  // status is still success.
  if (devices.empty()) std::fprintf(stderr, "veltran: no audio input devices found\n");
  for (const auto& device : devices) std::printf("%u\t%s\n", device.id, device.name.c_str());
  return kExitSuccess;
}

}  // namespace

void addDevicesCommand(CLI::App& app, CommandAction& selected) {
  auto* command = app.add_subcommand("devices", "list audio input devices (id, name)");
  // Parsing only records the action; the devices are queried when the caller runs `selected`.
  command->callback([&selected] { selected = listDevices; });
}

}  // namespace veltran::cli
