/*
 * Shows a QImage through a layer-shell surface backed by shared-memory buffers. The first show
 * creates the surface and waits for the compositor's configure; after that, each show copies the
 * image into a buffer the compositor is not reading, attaches it and commits. Compositor callbacks
 * do little more than set flags (configured_, closed_, busy), which show and freeBuffer act on
 * later. Hiding destroys the surface but keeps the buffers, and the next show builds a new
 * surface.
 */
#include "app/LayerShellOverlay.h"

#include "app/WaylandConnection.h"
#include "app/protocols/wlr-layer-shell-unstable-v1-client.h"

#include <QDebug>

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace parlavo {
namespace {

constexpr const char* kNamespace = "parlavo-indicator";
constexpr uint32_t kLayerShellVersion = 3;
constexpr uint32_t kCompositorVersion = 4;

}  // namespace

// One shared-memory buffer the compositor reads from until it releases it.
struct LayerShellOverlay::Buffer {
  QSize size;
  wl_buffer* buffer = nullptr;
  void* pixels = nullptr;
  std::size_t bytes = 0;
  // True from the commit in show until the compositor's release event; meanwhile the pixels must
  // not be changed or unmapped.
  bool busy = false;

  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pixels) ::munmap(pixels, bytes);
  }

  static std::unique_ptr<Buffer> make(wl_shm* shm, QSize size) {
    auto made = std::make_unique<Buffer>();
    made->size = size;
    // Four bytes per pixel: an image of 200 x 50 has a stride of 800 and takes 40000 bytes.
    int stride = size.width() * 4;
    made->bytes = std::size_t(stride) * std::size_t(size.height());
    int fd = ::memfd_create("parlavo-indicator", MFD_CLOEXEC);
    // A new memfd has length zero; without the resize, writing to the mapping would end the
    // process with SIGBUS.
    if (fd < 0 || ::ftruncate(fd, off_t(made->bytes)) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    made->pixels = ::mmap(nullptr, made->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (made->pixels == MAP_FAILED) {
      // MAP_FAILED is not null, so the destructor would try to unmap it.
      made->pixels = nullptr;
      ::close(fd);
      return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(made->bytes));
    // ARGB8888 is premultiplied 32-bit ARGB in host order, as QImage::Format_ARGB32_Premultiplied.
    made->buffer = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, so the pool handle and the descriptor can go now.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    // Static because libwayland keeps the pointer to the listener. The Buffer itself is the
    // callback's data, so it must stay at one address, which the unique_ptr provides.
    static const wl_buffer_listener listener = {[](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
    wl_buffer_add_listener(made->buffer, &listener, made.get());
    return made;
  }
};

std::unique_ptr<LayerShellOverlay> LayerShellOverlay::create(WaylandConnection& connection) {
  auto* shell = static_cast<zwlr_layer_shell_v1*>(connection.bind(&zwlr_layer_shell_v1_interface, kLayerShellVersion));
  auto* compositor = static_cast<wl_compositor*>(connection.bind(&wl_compositor_interface, kCompositorVersion));
  auto* shm = static_cast<wl_shm*>(connection.bind(&wl_shm_interface, 1));
  // The overlay needs all three globals. If one is missing, those already bound are destroyed and
  // the caller gets null.
  if (!shell || !compositor || !shm) {
    if (shell) zwlr_layer_shell_v1_destroy(shell);
    if (compositor) wl_compositor_destroy(compositor);
    if (shm) wl_shm_destroy(shm);
    return nullptr;
  }
  return std::unique_ptr<LayerShellOverlay>(new LayerShellOverlay(connection, compositor, shm, shell));
}

LayerShellOverlay::LayerShellOverlay(WaylandConnection& connection, wl_compositor* compositor, wl_shm* shm,
                                     zwlr_layer_shell_v1* shell)
    : connection_(connection), compositor_(compositor), shm_(shm), shell_(shell) {}

LayerShellOverlay::~LayerShellOverlay() {
  // Objects go before the globals they came from: the surface first, then the buffers, then shell,
  // shm and compositor.
  hide();
  buffers_.clear();
  // The shell has a destroy request from version 3 on; for an older one just the local proxy is
  // freed.
  if (connection_.boundVersion(&zwlr_layer_shell_v1_interface, kLayerShellVersion) >= 3)
    zwlr_layer_shell_v1_destroy(shell_);
  else
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(shell_));
  wl_shm_destroy(shm_);
  wl_compositor_destroy(compositor_);
  connection_.flush();
}

void LayerShellOverlay::map(QSize size, int bottomMargin) {
  closed_ = false;
  configured_ = false;
  surface_ = wl_compositor_create_surface(compositor_);
  // A surface without an input region of its own takes input over its whole area, so an empty one
  // is set. The surface copies it, and the region can be destroyed at once.
  wl_region* nothing = wl_compositor_create_region(compositor_);
  wl_surface_set_input_region(surface_, nothing);
  wl_region_destroy(nothing);
  layerSurface_ = zwlr_layer_shell_v1_get_layer_surface(shell_, surface_, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                        kNamespace);
  static const zwlr_layer_surface_v1_listener listener = {&LayerShellOverlay::onConfigure, &LayerShellOverlay::onClosed};
  zwlr_layer_surface_v1_add_listener(layerSurface_, &listener, this);
  // Anchored to one edge, the surface is centred along it, and the bottom margin is measured from
  // that edge.
  zwlr_layer_surface_v1_set_anchor(layerSurface_, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
  zwlr_layer_surface_v1_set_keyboard_interactivity(layerSurface_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
  zwlr_layer_surface_v1_set_size(layerSurface_, uint32_t(size.width()), uint32_t(size.height()));
  zwlr_layer_surface_v1_set_margin(layerSurface_, 0, 0, bottomMargin, 0);
  size_ = size;
  bottomMargin_ = bottomMargin;
  // The first commit carries no buffer; the compositor answers with the configure to acknowledge.
  wl_surface_commit(surface_);
  // Waits for the configure, so that show can draw in the same call. If none has come, configured_
  // stays false and show returns without drawing.
  connection_.roundtrip();
}

void LayerShellOverlay::onConfigure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t, uint32_t) {
  auto* self = static_cast<LayerShellOverlay*>(data);
  // A buffer may be attached only after this acknowledgement. The size the compositor suggests is
  // ignored; the image's own size counts.
  zwlr_layer_surface_v1_ack_configure(surface, serial);
  self->configured_ = true;
}

void LayerShellOverlay::onClosed(void* data, zwlr_layer_surface_v1*) { static_cast<LayerShellOverlay*>(data)->closed_ = true; }

LayerShellOverlay::Buffer* LayerShellOverlay::freeBuffer(QSize size) {
  // Buffers of another size are dropped once released; busy ones stay until a later call, as the
  // compositor may still be reading them. The returned pointer remains owned by buffers_.
  std::erase_if(buffers_, [&](const auto& buffer) { return buffer->size != size && !buffer->busy; });
  for (const auto& buffer : buffers_)
    if (buffer->size == size && !buffer->busy) return buffer.get();
  auto made = Buffer::make(shm_, size);
  if (!made) return nullptr;
  buffers_.push_back(std::move(made));
  return buffers_.back().get();
}

void LayerShellOverlay::show(const QImage& image, int bottomMargin) {
  if (image.isNull()) return;
  // Clears layerSurface_, so the next line maps a new surface, which also resets closed_.
  if (closed_) hide();
  if (!layerSurface_) map(image.size(), bottomMargin);
  if (!configured_) return;
  if (image.size() != size_ || bottomMargin != bottomMargin_) {
    // Size and margin are pending state: they take effect with the commit below, together with the
    // new image.
    zwlr_layer_surface_v1_set_size(layerSurface_, uint32_t(image.width()), uint32_t(image.height()));
    zwlr_layer_surface_v1_set_margin(layerSurface_, 0, 0, bottomMargin, 0);
    size_ = image.size();
    bottomMargin_ = bottomMargin;
  }
  Buffer* buffer = freeBuffer(image.size());
  if (!buffer) {
    qWarning() << "Could not make a buffer for the indicator:" << strerror(errno);
    return;
  }
  QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < source.height(); ++y)
    std::memcpy(static_cast<char*>(buffer->pixels) + std::size_t(y) * std::size_t(source.width()) * 4,
                source.constScanLine(y), std::size_t(source.width()) * 4);
  buffer->busy = true;
  wl_surface_attach(surface_, buffer->buffer, 0, 0);
  wl_surface_damage(surface_, 0, 0, image.width(), image.height());
  wl_surface_commit(surface_);
  connection_.flush();
}

void LayerShellOverlay::hide() {
  // The layer surface is a role of the wl_surface and has to go first. The null checks allow
  // repeated calls. closed_ is left as it is, so isOpen still reports a closed surface until the
  // next map.
  if (layerSurface_) zwlr_layer_surface_v1_destroy(layerSurface_);
  if (surface_) wl_surface_destroy(surface_);
  layerSurface_ = nullptr;
  surface_ = nullptr;
  configured_ = false;
  connection_.flush();
}

}  // namespace parlavo
