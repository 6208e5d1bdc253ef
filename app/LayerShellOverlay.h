#pragma once
// LayerShellOverlay shows an image on the compositor's overlay layer (wlr layer shell), anchored to the
// bottom edge and centred: above every window, on the output the compositor picks, with no keyboard
// interactivity and an empty input region, so clicks go through and keyboard focus never moves to it.
// The image is drawn into shared-memory buffers of this process. It borrows the connection, which must
// outlive it. Main thread only.

#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

struct wl_buffer;
struct wl_compositor;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace parlavo {

class WaylandConnection;

class LayerShellOverlay {
 public:
  // Null when the compositor offers no layer shell.
  static std::unique_ptr<LayerShellOverlay> create(WaylandConnection& connection);
  ~LayerShellOverlay();
  LayerShellOverlay(const LayerShellOverlay&) = delete;
  LayerShellOverlay& operator=(const LayerShellOverlay&) = delete;

  // Shows `image` (premultiplied ARGB) with its bottom edge `bottomMargin` above the output's bottom
  // (a negative margin lets it reach below); replaces what is shown.
  void show(const QImage& image, int bottomMargin);
  void hide();
  bool isShown() const { return layerSurface_ != nullptr; }
  // False once the compositor closed the surface (the output went away); the next show makes a new one.
  bool isOpen() const { return !closed_; }

 private:
  struct Buffer;
  LayerShellOverlay(WaylandConnection& connection, wl_compositor* compositor, wl_shm* shm, zwlr_layer_shell_v1* shell);
  void map(QSize size, int bottomMargin);
  Buffer* freeBuffer(QSize size);
  static void onConfigure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t width, uint32_t height);
  static void onClosed(void* data, zwlr_layer_surface_v1* surface);

  WaylandConnection& connection_;
  wl_compositor* compositor_;
  wl_shm* shm_;
  zwlr_layer_shell_v1* shell_;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layerSurface_ = nullptr;
  bool configured_ = false;
  bool closed_ = false;
  QSize size_;
  int bottomMargin_ = 0;
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

}  // namespace parlavo
