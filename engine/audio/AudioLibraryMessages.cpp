/*
 * Sends the diagnostics of ALSA and JACK to the engine log by installing a handler in each
 * library. Each handler turns one message into one debug line and replaces null strings before
 * joining them. A once flag guards the installation, so concurrent callers wait until it has
 * finished.
 */
#include "engine/audio/AudioLibraryMessages.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine-support/base/Logging.h"

namespace veltran {

namespace {

using quorvane::Logging;

void alsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string where = std::string(file ? file : "?") + ":" + std::to_string(line) + " " + (function ? function : "?");
  Logging::debug("ALSA " + where + ": " + text + (error ? std::string(": ") + snd_strerror(error) : ""));
}

void jackMessage(const char* text) { Logging::debug(std::string("JACK: ") + (text ? text : "")); }

// JACK is reached through PortAudio only, so its functions are looked up rather than linked.
void routeJackMessages() {
  using SetHandler = void (*)(void (*)(const char*));
  // RTLD_DEFAULT searches the objects already loaded, so without JACK the lookup gives null and
  // the setter is skipped.
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, name))) set(jackMessage);
}

}  // namespace

void routeAudioLibraryMessagesToLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(alsaMessage);
    routeJackMessages();
  });
}

}  // namespace veltran
