#pragma once
// The soft shadow under the floating indicator's capsule: black at 25 % opacity, blurred over 12 pixels
// and dropped 4 pixels, as a window with a compositor shows it. Main thread only (one cached image).

#include <QMarginsF>
#include <QPainter>
#include <QRectF>

namespace parlavo {

// The room the shadow takes around the capsule.
inline const QMarginsF kShadowMargins(12, 8, 12, 16);

// Paints the shadow of the capsule `capsule` (a rounded rectangle with half-height corners).
void paintCapsuleShadow(QPainter& painter, const QRectF& capsule);

}  // namespace parlavo
