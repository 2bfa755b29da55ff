// Controls that show a TkelImage: TkelImageCtrl (one image, owned or lent) and TkelMultiImageCtrl (an owned
// list of images, one of them shown), with Scale, ScaleToFit, Center and an optional sunken border.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "image/kelImage.h"
#include "platform/wintypes.h"

enum TkelBorderStyle : uint8_t { BS_NONE = 0, BS_SINGLE = 1 };

// Width taken off each dimension of the control by the sunken border when fitting.
constexpr int kSingleBorderShrink = 4;

// The scale that fits an image into a control: the smaller of the two ratios (the vertical one on a
// tie), a ratio being 1 for an image dimension that is not positive and never below 0.
double FitScale(int CtrlWidth, int CtrlHeight, int64_t ImageWidth, int64_t ImageHeight, TkelBorderStyle Border);

// The origin that centres an image of the given size drawn at Scale (rounded halves to even).
TPoint CenterOrigin(int CtrlWidth, int CtrlHeight, int64_t ImageWidth, int64_t ImageHeight, double Scale);

class TkelImageCtrl : public QWidget {
  Q_OBJECT

 public:
  explicit TkelImageCtrl(QWidget* Parent = nullptr);
  ~TkelImageCtrl() override;

  // The shown image; the single-image control makes an empty one when it has none.
  virtual TkelImage* GetImage();
  // The shown image or null; never makes one.
  virtual TkelImage* CurrentImage() const { return Image_; }
  // Takes ownership of Image and shows it (null: no image). The image already shown is kept as it is.
  virtual void SetImage(TkelImage* Image);
  // Shows Image without taking ownership: the caller keeps it alive while it is shown, or empties the
  // control first. The control installs its own change handler on it while it is shown.
  void ShowImage(TkelImage* Image);
  // Frees the image when the control owns it, and forgets it.
  virtual void ClearImage();

  // With ScaleToFit and an image, recomputes the fit scale and stores it.
  virtual double GetScale();
  virtual void SetScale(double Value);
  bool ScaleToFit() const { return ScaleToFit_; }
  void SetScaleToFit(bool Value);
  bool Center() const { return Center_; }
  void SetCenter(bool Value);
  TkelBorderStyle BorderStyle() const { return BorderStyle_; }
  void SetBorderStyle(TkelBorderStyle Value);
  // Background colour; clNone (the default) paints no background and lets the parent show through.
  TColorRef Color() const { return Color_; }
  void SetColor(TColorRef Value);
  bool Transparent() const;
  void SetTransparent(bool Value);

  // Repaints the area the image can occupy (inside the border).
  void InvalidateImageRect();
  // Where an image that is not centred starts: inside the sunken border (2 pixels in from each edge), so that no
  // part of the picture lies under it; 0 without a border or when centred. Scroll ranges add it on both sides.
  int ImageInset() const;

 signals:
  // The shown image changed (raised from the image's own change event).
  void OnChange(TkelImageCtrl* Sender);
  // Mouse position relative to the image when centred, else to the control.
  void OnMouseMove(Qt::KeyboardModifiers Shift, int X, int Y);
  void OnMouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void OnMouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void OnClick();
  void OnDblClick();

 protected:
  virtual void ImageChanged();
  virtual void Paint(QPainter& Painter);
  void paintEvent(QPaintEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;

  // Installs or removes the control's change handler on an image.
  void Attach(TkelImage* Image);
  static void Detach(TkelImage* Image);

  TkelImage* Image_ = nullptr;
  bool OwnsImage_ = false;

 private:
  bool Center_ = false;
  double Scale_ = 1.0;
  bool ScaleToFit_ = false;
  TkelBorderStyle BorderStyle_ = BS_NONE;
  TColorRef Color_ = clNone;
  bool PressedInside_ = false;
};

class TkelMultiImageCtrl : public TkelImageCtrl {
  Q_OBJECT

 public:
  explicit TkelMultiImageCtrl(QWidget* Parent = nullptr);
  ~TkelMultiImageCtrl() override;

  // Appends an empty image; the first one becomes the shown one.
  TkelImage* AddImage();
  int ImageIndex() const { return ImageIndex_; }
  // Shows entry Index; out of range or unchanged does nothing. It does not repaint.
  void SetImageIndex(int Index);
  TkelImage* GetImageAt(uint16_t Index) const;
  int ImageCount() const { return static_cast<int>(Images_.size()); }

  // The shown entry, or null; never makes one.
  TkelImage* GetImage() override { return Image_; }
  // Replaces the shown entry (which is freed) by Image, which the control then owns. With nothing shown
  // Image is appended and shown. The image already shown, or null, changes nothing.
  void SetImage(TkelImage* Image) override;
  // Frees every entry, last first.
  void ClearImage() override;

 private:
  std::vector<std::unique_ptr<TkelImage>> Images_;
  int ImageIndex_ = -1;
};
