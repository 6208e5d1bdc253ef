#pragma once
// WaylandConnection is Parlavo's own connection to the Wayland compositor, apart from the one Qt keeps
// for its windows: it lists the globals the compositor advertises and binds those the app speaks itself
// (data-control, the virtual keyboard, layer shell). Its events are read and dispatched on the main
// thread through the Qt event loop, and what it sends is flushed before the loop sleeps. The connection
// owns the registry and the seat; objects bound from it belong to the caller and must go before it.
// Main thread only.

#include <QSocketNotifier>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace parlavo {

class WaylandConnection {
 public:
  // The compositor named by WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR or an absolute socket path), or
  // null when none accepts the connection.
  static std::unique_ptr<WaylandConnection> open();
  // The interfaces the compositor advertises, through a short connection of their own; usable before
  // Qt starts. Empty outside a Wayland session.
  static std::vector<std::string> advertisedInterfaces();
  // One connection for the life of the process, opened on first use; null outside a Wayland session.
  static WaylandConnection* shared();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  // True when the compositor advertises a global of this interface ("zwlr_layer_shell_v1").
  bool advertises(const std::string& interface) const;
  // Every advertised interface, in the compositor's order.
  std::vector<std::string> interfaces() const;
  // Binds the first global of `interface` at the lower of `version` and the advertised version; null
  // when it is not advertised. The caller owns the proxy.
  void* bind(const wl_interface* interface, uint32_t version) const;
  // The version `bind` would use.
  uint32_t boundVersion(const wl_interface* interface, uint32_t version) const;
  // The first seat, bound with the connection; null when the compositor has none.
  wl_seat* seat() const { return seat_; }

  // Sends what is queued and waits until the compositor has handled it, dispatching the events that
  // arrive meanwhile. Returns false once the connection is broken.
  bool roundtrip();
  // Sends what is queued without waiting.
  void flush();
  bool isBroken() const;

 private:
  struct Global {
    uint32_t name;
    std::string interface;
    uint32_t version;
  };
  explicit WaylandConnection(wl_display* display);
  const Global* find(const std::string& interface) const;
  void readEvents();
  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::vector<Global> globals_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QMetaObject::Connection flushBeforeSleep_;
};

}  // namespace parlavo
