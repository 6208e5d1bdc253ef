#include "app/CapsuleShadow.h"

#include <QImage>

#include <cmath>
#include <vector>

namespace parlavo {
namespace {

constexpr double kBlurRadius = 12;
constexpr double kOffsetY = 4;
constexpr double kOpacity = 0.25;
// Three box blurs of this radius come close to a Gaussian of half the blur radius.
constexpr int kBoxRadius = 6;
constexpr int kBoxPasses = 3;

// One running-sum box blur of the alpha bytes along rows (`step` 4) or columns (`step` 4 × width).
void boxBlur(uchar* alpha, int count, int lines, int step, int lineStep) {
  std::vector<int> line(std::size_t(count), 0);
  for (int l = 0; l < lines; ++l) {
    uchar* first = alpha + std::ptrdiff_t(l) * lineStep;
    for (int i = 0; i < count; ++i) line[std::size_t(i)] = first[std::ptrdiff_t(i) * step];
    int sum = 0;
    for (int i = -kBoxRadius; i <= kBoxRadius; ++i)
      if (i >= 0 && i < count) sum += line[std::size_t(i)];
    for (int i = 0; i < count; ++i) {
      first[std::ptrdiff_t(i) * step] = uchar(sum / (2 * kBoxRadius + 1));
      int leaving = i - kBoxRadius, entering = i + kBoxRadius + 1;
      if (leaving >= 0) sum -= line[std::size_t(leaving)];
      if (entering < count) sum += line[std::size_t(entering)];
    }
  }
}

// The blurred capsule of `size`, with `kBlurRadius` of room on every side.
QImage shadowImage(const QSizeF& size) {
  QImage image((size + QSizeF(2 * kBlurRadius, 2 * kBlurRadius)).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(std::lround(255 * kOpacity))));
    painter.drawRoundedRect(QRectF(QPointF(kBlurRadius, kBlurRadius), size), size.height() / 2, size.height() / 2);
  }
  // Black premultiplied pixels keep their colour bytes at zero: blurring the alpha byte is enough.
  uchar* alpha = image.bits() + 3;
  int width = image.width(), height = image.height(), stride = int(image.bytesPerLine());
  for (int pass = 0; pass < kBoxPasses; ++pass) {
    boxBlur(alpha, width, height, 4, stride);
    boxBlur(alpha, height, width, stride, 4);
  }
  return image;
}

}  // namespace

void paintCapsuleShadow(QPainter& painter, const QRectF& capsule) {
  static QSizeF cachedSize;
  static QImage cached;
  if (capsule.size() != cachedSize) {
    cachedSize = capsule.size();
    cached = shadowImage(cachedSize);
  }
  painter.drawImage(capsule.topLeft() + QPointF(-kBlurRadius, kOffsetY - kBlurRadius), cached);
}

}  // namespace parlavo
