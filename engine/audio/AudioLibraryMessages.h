#pragma once
// While PortAudio probes its host APIs, the libraries under it print their own diagnostics on standard
// error: "ALSA lib confmisc.c:…" for every unused card and plugin, "jack server is not running…" when no
// JACK server runs. Neither is a failure of capture: they are routed to the engine log at debug level
// instead, and the failures that matter reach the caller through PortAudio's error codes. JACK's handlers
// are set only when the JACK library is loaded (PortAudio built with JACK).

namespace veltran {

// Routes ALSA's and JACK's messages to the log. Call before PortAudio is first initialised; later calls do
// nothing. Thread-safe.
void routeAudioLibraryMessagesToLog();

}  // namespace veltran
