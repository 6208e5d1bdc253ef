#pragma once
// MicrophonePortal asks the desktop portal (xdg-desktop-portal's Device interface on the session bus)
// whether this application may use the microphone. Main thread only.

#include <functional>
#include <optional>

namespace parlavo::MicrophonePortal {

// Receives the portal's answer, or none when no portal runs or it could not handle the request.
using Answer = std::function<void(std::optional<bool> granted)>;

// Sends the request; `answer` runs on the main thread, possibly before this returns.
void ask(Answer answer);

}  // namespace parlavo::MicrophonePortal
