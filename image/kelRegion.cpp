/*
 * Hit-tests, clamps, drags and rescales a rectangle, and TkelRegion uses these functions as a
 * child widget that draws a dotted outline and follows the left mouse button. A press records the
 * hit zone, the starting geometry and the global cursor position. Each later move recomputes the
 * geometry from that start and the total cursor offset through RegionDragBounds. A release ends
 * the drag and reports a click only when the geometry did not change. Placements by SetBounds and
 * by dragging pass through RegionClampBounds.
 */
#include "kelRegion.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// Width of the edge and corner zones.
constexpr int kZone = 5;

// Rounds to the nearest integer and limits the result to plus or minus 1e9 before the cast, so a
// huge scaled edge gives a large int, and an infinite one gives 1e9.
int RoundEdge(double v) { return static_cast<int>(std::clamp(std::nearbyint(v), -1e9, 1e9)); }

}  // namespace

TkelHitZone RegionHitTest(int X, int Y, int W, int H, bool AllowResize) {
  if (X < 0 || Y < 0 || X >= W || Y >= H) return HT_NOWHERE;
  if (!AllowResize) return HT_CAPTION;
  if (X >= kZone && Y >= kZone && X < W - kZone && Y < H - kZone) return HT_CAPTION;
  const int near = kZone - 1;
  // Left and top zones cover the 5 pixels 0 to 4, but right and bottom zones cover only W - 4 to W
  // - 1. Below 10 pixels a point can be both left and right, and the order of the tests decides:
  // with W = 6, X = 3, Y = 1 it is HT_TOPLEFT.
  const bool left = X <= near, top = Y <= near, right = X >= W - near, bottom = Y >= H - near;
  if (left && top) return HT_TOPLEFT;
  if (right && top) return HT_TOPRIGHT;
  if (right && bottom) return HT_BOTTOMRIGHT;
  if (left && bottom) return HT_BOTTOMLEFT;
  if (left) return HT_LEFT;
  if (top) return HT_TOP;
  if (right) return HT_RIGHT;
  if (bottom) return HT_BOTTOM;
  return HT_CLIENT;  // the column W - 5 and the row H - 5
}

QRect RegionClampBounds(const QRect& Bounds, int MaxWidth, int MaxHeight) {
  int x = Bounds.x(), y = Bounds.y(), w = Bounds.width(), h = Bounds.height();
  // A limit that is not positive means no extent has been given yet.
  if (MaxWidth > 0) {
    w = std::min(w, MaxWidth);
    x = std::max(x, 0);
    // The width is cut first, so this move can always fit it: x 90 with width 30 in a limit of 100
    // becomes x 70, and width 130 becomes width 100 at x 0.
    if (x + w >= MaxWidth) x = MaxWidth - w;
  }
  if (MaxHeight > 0) {
    h = std::min(h, MaxHeight);
    y = std::max(y, 0);
    if (y + h >= MaxHeight) y = MaxHeight - h;
  }
  return QRect(x, y, w, h);
}

QRect RegionDragBounds(TkelHitZone Zone, const QRect& Start, int DX, int DY, int MaxWidth, int MaxHeight) {
  if (Zone == HT_CAPTION) return RegionClampBounds(Start.translated(DX, DY), MaxWidth, MaxHeight);
  int l = Start.x(), t = Start.y(), r = Start.x() + Start.width(), b = Start.y() + Start.height();
  const int maxR = MaxWidth > 0 ? MaxWidth : INT32_MAX / 2;
  const int maxB = MaxHeight > 0 ? MaxHeight : INT32_MAX / 2;
  const bool moveLeft = Zone == HT_LEFT || Zone == HT_TOPLEFT || Zone == HT_BOTTOMLEFT;
  const bool moveRight = Zone == HT_RIGHT || Zone == HT_TOPRIGHT || Zone == HT_BOTTOMRIGHT;
  const bool moveTop = Zone == HT_TOP || Zone == HT_TOPLEFT || Zone == HT_TOPRIGHT;
  const bool moveBottom = Zone == HT_BOTTOM || Zone == HT_BOTTOMLEFT || Zone == HT_BOTTOMRIGHT;
  // The dragged edge stops at the extent and at the opposite edge; the opposite edge stays put.
  if (moveLeft) l = std::clamp(l + DX, 0, std::max(0, r));
  // The lower bound is min(l, maxR) so that std::clamp always gets low <= high. Dragging the left
  // edge of (10, 10, 50 x 40) by DX = 70 stops it at the right edge 60, leaving width 0.
  if (moveRight) r = std::clamp(r + DX, std::min(l, maxR), maxR);
  if (moveTop) t = std::clamp(t + DY, 0, std::max(0, b));
  if (moveBottom) b = std::clamp(b + DY, std::min(t, maxB), maxB);
  return RegionClampBounds(QRect(l, t, r - l, b - t), MaxWidth, MaxHeight);
}

QRect RegionRescale(const QRect& Bounds, double Old, double New) {
  // Each edge, not the size, is taken back to scale 1 and rounded, then scaled and rounded again,
  // so equal edges stay equal. With Old 1.5 and New 2, x 10 gives 6.67, rounded to 7, then 14.
  auto edge = [Old, New](int v) { return RoundEdge(RoundEdge(v / Old) * New); };
  const int l = edge(Bounds.x()), t = edge(Bounds.y());
  const int r = edge(Bounds.x() + Bounds.width()), b = edge(Bounds.y() + Bounds.height());
  return QRect(l, t, r - l, b - t);
}

// ---- TkelRegion -------------------------------------------------------------------------------------------

TkelRegion::TkelRegion(QWidget* Parent) : QWidget(Parent), LinePen_(QColor(255, 0, 0), 1, Qt::DotLine) {
  setAutoFillBackground(false);
  // No background is painted, so the parent's image shows through everywhere but the outline;
  // mouse tracking delivers button-less moves, which set the resize cursors.
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);
  if (Parent) {
    MaxWidth_ = Parent->width();
    MaxHeight_ = Parent->height();
    setMaximumSize(std::max(0, MaxWidth_), std::max(0, MaxHeight_));
  }
  resize(32, 32);
}

void TkelRegion::SetLinePen(const QPen& Pen) {
  LinePen_.setColor(Pen.color());
  LinePen_.setStyle(Pen.style());
  LinePen_.setWidth(Pen.width());
  update();
}

void TkelRegion::SetBounds(const QRect& Bounds) { setGeometry(RegionClampBounds(Bounds, MaxWidth_, MaxHeight_)); }

void TkelRegion::SetMaxWidth(int Value) {
  MaxWidth_ = Value;
  setMaximumWidth(Value > 0 ? Value : QWIDGETSIZE_MAX);
  QRect g = geometry();
  if (g.width() > Value) g.setWidth(Value);
  if (g.x() + g.width() > Value) g.moveLeft(Value - g.width());
  setGeometry(g);
}

void TkelRegion::SetMaxHeight(int Value) {
  MaxHeight_ = Value;
  setMaximumHeight(Value > 0 ? Value : QWIDGETSIZE_MAX);
  QRect g = geometry();
  if (g.height() > Value) g.setHeight(Value);
  if (g.y() + g.height() > Value) g.moveTop(Value - g.height());
  setGeometry(g);
}

void TkelRegion::SetScale(double Value) {
  // Dividing by a zero scale later, or mirroring the bounds, helps nobody.
  if (!(Value > 0) || !std::isfinite(Value)) return;
  const QRect target = RegionRescale(geometry(), Scale_, Value);
  Scale_ = Value;
  // RegionRescale must read the old Scale_ first. The flag swallows OnResized for the resize that
  // SetBounds causes, and resizeEvent clears it.
  if (target.size() != size()) SkipResized_ = true;
  SetBounds(target);
}

void TkelRegion::paintEvent(QPaintEvent*) {
  if (MaxWidth_ <= 0 || MaxHeight_ <= 0) return;
  QPainter painter(this);
  painter.setPen(LinePen_);
  painter.setBrush(Qt::NoBrush);
  // The rectangle is one pixel smaller than the widget because a one-pixel outline covers width +
  // 1 columns; this keeps the right and bottom lines visible.
  painter.drawRect(QRect(0, 0, width() - 1, height() - 1));
}

void TkelRegion::UpdateCursor(TkelHitZone Zone) {
  switch (Zone) {
    case HT_TOPLEFT:
    case HT_BOTTOMRIGHT: setCursor(Qt::SizeFDiagCursor); break;
    case HT_TOPRIGHT:
    case HT_BOTTOMLEFT: setCursor(Qt::SizeBDiagCursor); break;
    case HT_LEFT:
    case HT_RIGHT: setCursor(Qt::SizeHorCursor); break;
    case HT_TOP:
    case HT_BOTTOM: setCursor(Qt::SizeVerCursor); break;
    default: unsetCursor(); break;
  }
}

void TkelRegion::mousePressEvent(QMouseEvent* Event) {
  // While the right button is held the region reports nothing and does not drag.
  if (Event->button() != Qt::LeftButton || (Event->buttons() & Qt::RightButton)) return;
  const QPoint pos = Event->position().toPoint();
  ButtonDown_ = true;
  const QPoint inParent = mapToParent(pos);
  emit OnMouseDown(Qt::LeftButton, Event->modifiers(), inParent.x(), inParent.y());
  const TkelHitZone zone = RegionHitTest(pos.x(), pos.y(), width(), height(), AllowResize_);
  // A press on the HT_CLIENT seam still sets ButtonDown_ and emits moves, but drags nothing.
  DragZone_ = zone == HT_CLIENT ? HT_NOWHERE : zone;
  DragStart_ = geometry();
  // The origin is global because the widget moves during the drag, which would shift positions
  // taken relative to it.
  DragOrigin_ = Event->globalPosition().toPoint();
}

void TkelRegion::mouseMoveEvent(QMouseEvent* Event) {
  const QPoint pos = Event->position().toPoint();
  if (!ButtonDown_) {
    UpdateCursor(RegionHitTest(pos.x(), pos.y(), width(), height(), AllowResize_));
    return;
  }
  if (Event->buttons() & Qt::RightButton) return;
  if (DragZone_ != HT_NOWHERE) {
    // Bounds come from DragStart_ and the total offset, so a move stopped at the extent adds no
    // error, and the region follows the cursor again once it returns.
    const QPoint delta = Event->globalPosition().toPoint() - DragOrigin_;
    int maxW = MaxWidth_, maxH = MaxHeight_;
    if (DragZone_ == HT_CAPTION && parentWidget()) {
      // A dragged region also stays inside its parent.
      maxW = maxW > 0 ? std::min(maxW, parentWidget()->width()) : parentWidget()->width();
      maxH = maxH > 0 ? std::min(maxH, parentWidget()->height()) : parentWidget()->height();
    }
    setGeometry(RegionDragBounds(DragZone_, DragStart_, delta.x(), delta.y(), maxW, maxH));
  }
  const QPoint inParent = mapToParent(Event->position().toPoint());
  emit OnMouseMove(Event->modifiers(), inParent.x(), inParent.y());
}

void TkelRegion::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton || !ButtonDown_) return;
  ButtonDown_ = false;
  const bool moved = geometry() != DragStart_;
  DragZone_ = HT_NOWHERE;
  const QPoint inParent = mapToParent(Event->position().toPoint());
  emit OnMouseUp(Qt::LeftButton, Event->modifiers(), inParent.x(), inParent.y());
  if (!moved && rect().contains(Event->position().toPoint())) emit OnClick();
}

void TkelRegion::mouseDoubleClickEvent(QMouseEvent* Event) {
  // Overriding this handler keeps the second press of a double click from reaching
  // mousePressEvent, so the release after it emits neither OnMouseUp nor OnClick.
  if (Event->button() == Qt::LeftButton) emit OnDblClick();
}

void TkelRegion::moveEvent(QMoveEvent*) {
  if (isVisible()) emit OnMoved(this);
}

void TkelRegion::resizeEvent(QResizeEvent*) {
  if (!SkipResized_ && isVisible()) emit OnResized(this);
  SkipResized_ = false;
}
