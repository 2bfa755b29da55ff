// TkelRegion: a transparent rectangle outline (a rubber band) over an image that the user drags by its
// inside and, when allowed, resizes by 5-pixel edge and corner zones, always inside a maximum extent.
//
// Its coordinates are those of its parent, the widget the image is drawn on (an image control or a
// scroll area's content widget), so scroll positions never enter its arithmetic.
#pragma once

#include <QPen>
#include <QRect>
#include <QWidget>

// Hit zones, numbered as the window hit-test codes they stand for.
enum TkelHitZone : int {
  HT_NOWHERE = 0,
  HT_CLIENT = 1,  // inside, but no drag zone
  HT_CAPTION = 2,
  HT_LEFT = 10,
  HT_RIGHT = 11,
  HT_TOP = 12,
  HT_TOPLEFT = 13,
  HT_TOPRIGHT = 14,
  HT_BOTTOM = 15,
  HT_BOTTOMLEFT = 16,
  HT_BOTTOMRIGHT = 17,
};

// The zone under the point (X, Y) of a region of size W x H.
TkelHitZone RegionHitTest(int X, int Y, int W, int H, bool AllowResize);

// Keeps bounds inside (0, 0, MaxWidth, MaxHeight): size first, then position.
QRect RegionClampBounds(const QRect& Bounds, int MaxWidth, int MaxHeight);

// The bounds after a drag by (DX, DY) that began on Zone with the bounds Start: the caption zone moves,
// an edge or corner moves only its own edges (kept inside the extent, never past the opposite edge).
QRect RegionDragBounds(TkelHitZone Zone, const QRect& Start, int DX, int DY, int MaxWidth, int MaxHeight);

// The bounds (left, top, right, bottom) taken from scale Old to scale New, each edge rounded on the way.
QRect RegionRescale(const QRect& Bounds, double Old, double New);

class TkelRegion : public QWidget {
  Q_OBJECT

 public:
  // MaxWidth and MaxHeight start as the parent's size.
  explicit TkelRegion(QWidget* Parent = nullptr);

  bool AllowResize() const { return AllowResize_; }
  void SetAllowResize(bool Value) { AllowResize_ = Value; }
  bool ButtonDown() const { return ButtonDown_; }
  const QPen& LinePen() const { return LinePen_; }
  void SetLinePen(const QPen& Pen);
  int MaxWidth() const { return MaxWidth_; }
  int MaxHeight() const { return MaxHeight_; }
  // Stores the limit and pulls the region inside it (shrinking first, then moving).
  void SetMaxWidth(int Value);
  void SetMaxHeight(int Value);
  double Scale() const { return Scale_; }
  // Rescales the bounds from the old scale to Value; the size change this makes is not reported. A
  // value that is not positive is ignored.
  void SetScale(double Value);
  // Places the region, kept inside its extent (plain setGeometry bypasses the extent).
  void SetBounds(const QRect& Bounds);

 signals:
  void OnMoved(TkelRegion* Sender);
  void OnResized(TkelRegion* Sender);
  // Left-button press, drag and release, in the parent's coordinates.
  void OnMouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void OnMouseMove(Qt::KeyboardModifiers Shift, int X, int Y);
  void OnMouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void OnClick();
  void OnDblClick();

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void moveEvent(QMoveEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void UpdateCursor(TkelHitZone Zone);

  bool AllowResize_ = true;
  bool ButtonDown_ = false;
  QPen LinePen_;
  int MaxWidth_ = 0;
  int MaxHeight_ = 0;
  double Scale_ = 1.0;
  bool SkipResized_ = false;
  // The drag under way: its zone, the bounds and the parent position where it began.
  TkelHitZone DragZone_ = HT_NOWHERE;
  QRect DragStart_;
  QPoint DragOrigin_;
};
