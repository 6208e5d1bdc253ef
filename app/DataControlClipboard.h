#pragma once
// DataControlClipboard is the session clipboard of a Wayland compositor that offers data-control (the
// wlroots protocol or the standard one): unlike an ordinary client, it reads and sets the selection
// without keyboard focus. Saving reads every MIME type of the current selection as bytes; what it puts
// on the clipboard it serves itself for as long as it lives, since a Wayland selection ends with its
// owner. It borrows the connection, which must outlive it. Main thread only.

#include "app/Clipboard.h"

#include <memory>

namespace parlavo {

class WaylandConnection;

class DataControlClipboard final : public Clipboard {
 public:
  // The clipboard of the connection's seat; null when the compositor offers neither protocol or has no
  // seat. The standard protocol is preferred.
  static std::unique_ptr<DataControlClipboard> create(WaylandConnection& connection);
  ~DataControlClipboard() override;
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  // Waits for each type's data at most kReadTimeoutMs; a type whose owner does not deliver in time is
  // left out (and logged).
  ClipboardContents save() const override;
  bool putText(const QString& text) override;
  void restore(const ClipboardContents& contents) override;

  static constexpr int kReadTimeoutMs = 1000;

  class Protocol;

 private:
  explicit DataControlClipboard(std::unique_ptr<Protocol> protocol);
  std::unique_ptr<Protocol> protocol_;
};

}  // namespace parlavo
