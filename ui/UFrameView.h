// TFrameView: the view of one channel's frames, which both products' windows show: a scroll area around the
// image control, the channel's surfaces, the picture and the optional colour converter.
//
// The control's list holds the surfaces the driver writes (entries 0 to Surfaces() - 1) and then the picture
// (entry Surfaces()), which belongs to the user-interface thread alone. Who may read a surface when is the rule
// of grabber/README.md, "Frame memory": ShowFrame runs only while its frame is held, inside the hand-over or
// while the channel stands still. There the frame is converted into the picture while a Bayer pattern is
// chosen; without one, a view with a single surface copies the frame into the picture (the driver rewrites
// that surface with the next frame), while a view with several shows the surface handed over last.
#pragma once

#include <QScrollArea>
#include <memory>

class TkelImage;
class TkelImageColor;
class TkelMultiImageCtrl;

class TFrameView : public QScrollArea {
  Q_OBJECT

 public:
  explicit TFrameView(int Surfaces, QWidget* Parent = nullptr);
  ~TFrameView() override;

  TkelMultiImageCtrl* ImageCtrl() const { return Ctrl_; }
  int Surfaces() const { return Surfaces_; }
  // Entry Index of the control's list; missing entries up to it are appended.
  TkelImage* Image(int Index);
  // Entry Surfaces(): the conversion of the frames, or with a single surface their copy.
  TkelImage* Picture() { return Image(Surfaces_); }
  // The image the control shows, or null.
  TkelImage* Shown() const;

  // 0 shows the frames as they are; 1 to 4 converts them with that pattern into the picture, from the next
  // frame on; ShowStillFrame shows a frame standing still in the new mode at once.
  int BayerMode() const { return BayerMode_; }
  void SetBayerMode(int Mode);
  TkelImageColor* Converter() const { return Converter_.get(); }

  // The surfaces have just taken the shape of a newly opened channel, which acquires nothing yet. A view with
  // a single surface shows its picture in that shape at once (in colour while converting), so that the picture
  // has the camera's size before its first frame; a view with several shows the picture it will show (the colour
  // picture, prepared, or the first surface) and tells its window when that is another image than before.
  void ChannelShaped();
  // While converting, the picture takes the surfaces' size in colour and its memory now: made inside the first
  // frame's hand-over, a large picture's memory holds the user-interface thread up long enough for the frames of
  // other channels to be lost. Nothing without a surface or a pattern.
  void PreparePicture();
  // Shows the frame of surface Index (converted, copied or as it is) and paints it; only while it is held.
  void ShowFrame(int Index);
  // Shows the surface handed over last (the first before any frame) again, as the mode now wants it: only while
  // the channel stands still, whose last frame stays in its surface.
  void ShowStillFrame();

  // Scroll ranges: the control covers the client area and the ranges, whichever is larger.
  int HorzRange() const { return HorzRange_; }
  int VertRange() const { return VertRange_; }
  void SetRanges(int Horz, int Vert);
  // The shown image's size at the control's scale, its frame included; none while the picture fits the window
  // or there is none.
  void UpdateScrollRanges();

 protected:
  // Whether frames are painted as they arrive.
  virtual bool PaintsFrames() const { return isVisible(); }
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void ApplyRanges();
  // The picture in colour and the surface's shape; Clear: zeroed even when it had that shape.
  void ShapePicture(const TkelImage& Surface, bool Clear);

  TkelMultiImageCtrl* Ctrl_;
  const int Surfaces_;
  int BayerMode_ = 0;
  int LastFrame_ = 0;
  // A pattern was chosen since the last conversion: the next one starts from a cleared picture.
  bool FreshConversion_ = false;
  std::unique_ptr<TkelImageColor> Converter_;
  int HorzRange_ = 0;
  int VertRange_ = 0;
};
