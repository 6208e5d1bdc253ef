#include "app/WaylandConnection.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDebug>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace parlavo {
namespace {

constexpr uint32_t kSeatVersion = 5;

}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::open() {
  if (!std::getenv("WAYLAND_DISPLAY")) return nullptr;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display));
  // The first roundtrip brings the globals, the second the seat's own events.
  if (!connection->roundtrip() || !connection->roundtrip()) return nullptr;
  return connection;
}

std::vector<std::string> WaylandConnection::advertisedInterfaces() {
  std::vector<std::string> names;
  if (!std::getenv("WAYLAND_DISPLAY")) return names;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return names;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        static_cast<std::vector<std::string>*>(data)->push_back(interface);
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &names);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return names;
}

WaylandConnection* WaylandConnection::shared() {
  // Proxies bound from it live as long as the app's services: it stays open until the process ends.
  static WaylandConnection* connection = open().release();
  return connection;
}

WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {
  static const wl_registry_listener listener = {&WaylandConnection::onGlobal, &WaylandConnection::onGlobalRemove};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);
  notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
  if (auto* dispatcher = QAbstractEventDispatcher::instance())
    flushBeforeSleep_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, notifier_.get(),
                                         [this] { flush(); });
}

WaylandConnection::~WaylandConnection() {
  QObject::disconnect(flushBeforeSleep_);
  notifier_.reset();
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                 uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  self->globals_.push_back({name, interface, version});
  if (!self->seat_ && std::string_view(interface) == wl_seat_interface.name)
    self->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<WaylandConnection*>(data);
  std::erase_if(self->globals_, [name](const Global& global) { return global.name == name; });
}

const WaylandConnection::Global* WaylandConnection::find(const std::string& interface) const {
  auto found = std::find_if(globals_.begin(), globals_.end(),
                            [&](const Global& global) { return global.interface == interface; });
  return found == globals_.end() ? nullptr : &*found;
}

bool WaylandConnection::advertises(const std::string& interface) const { return find(interface) != nullptr; }

std::vector<std::string> WaylandConnection::interfaces() const {
  std::vector<std::string> names;
  for (const auto& global : globals_) names.push_back(global.interface);
  return names;
}

uint32_t WaylandConnection::boundVersion(const wl_interface* interface, uint32_t version) const {
  const Global* global = find(interface->name);
  return global ? std::min({version, global->version, uint32_t(interface->version)}) : 0;
}

void* WaylandConnection::bind(const wl_interface* interface, uint32_t version) const {
  const Global* global = find(interface->name);
  if (!global) return nullptr;
  return wl_registry_bind(registry_, global->name, interface, boundVersion(interface, version));
}

bool WaylandConnection::roundtrip() { return wl_display_roundtrip(display_) >= 0; }

void WaylandConnection::flush() {
  if (wl_display_flush(display_) < 0 && errno != EAGAIN && notifier_->isEnabled()) {
    qWarning() << "The Wayland connection broke:" << strerror(wl_display_get_error(display_));
    notifier_->setEnabled(false);
  }
}

bool WaylandConnection::isBroken() const { return wl_display_get_error(display_) != 0; }

void WaylandConnection::readEvents() {
  // Reads only what is there: a roundtrip since the notifier fired may have taken it already.
  while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
  pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&readable, 1, 0) > 0) wl_display_read_events(display_);
  else wl_display_cancel_read(display_);
  if (wl_display_dispatch_pending(display_) < 0) {
    qWarning() << "The Wayland connection broke:" << strerror(wl_display_get_error(display_));
    notifier_->setEnabled(false);
  }
}

}  // namespace parlavo
