// TkelImageFileMgr: the single entry to the file formats. It turns a file name's extension into a format,
// builds the save dialog's filter text, and saves a DIB section to a file or a stream through a format
// object it creates, runs and frees, keeping that object's error as LastError.
//
// Exactly one exists: ImageFileMgr(), made on first use and kept until the program ends.
//
// Adding a format class: include its header in kelImageFileMgr.cpp and add one line to kFormatClasses
// there. A known format without a line saves nothing and reports EC_FORMATNOTSUPPORTED.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "formats/kelImageFile.h"
#include "image/kelImageTypeDef.h"
#include "image/kelImageInfo.h"
#include "platform/dib.h"
#include "platform/streams.h"

class TkelImageFileMgr {
 public:
  static constexpr uint32_t kDefaultEnabledFormats = 0x017FF084;

  TkelImageFileMgr();
  ~TkelImageFileMgr();
  TkelImageFileMgr(const TkelImageFileMgr&) = delete;
  TkelImageFileMgr& operator=(const TkelImageFileMgr&) = delete;

  // Shared metadata lent to every format object; callers fill it before a save, every save clears it.
  TkelImageInfo* ImageInfo() { return &ImageInfo_; }
  // Outcome of the last save: 0, the format object's error, EC_FORMATNOTSUPPORTED when no format object
  // could write the name or format (also for a read-only format such as icons), EC_NOSOURCE for a null
  // bitmap, and EC_WRITETOFILE for a write error (a full disk), which a save never raises. Any other
  // exception sets EC_UNKNOWN and goes on to the caller.
  uint8_t LastError() const { return LastError_; }
  // The system's reason (errno) that went with LastError when a system call gave it: the folder or file
  // could not be made or written (ENOSPC, EROFS, EACCES, ENOTDIR, ...); 0 when LastError is not the system's.
  int LastSystemError() const { return LastSystemError_; }
  // LastError's text and the system's reason after it: "Cannot create file. Read-only file system."
  std::string LastErrorText() const { return ImageErrorText(LastError_, LastSystemError_); }

  uint8_t Compression() const { return Compression_; }
  void SetCompression(uint8_t Value) { Compression_ = Value; }
  uint8_t Interlaced() const { return Interlaced_; }
  void SetInterlaced(uint8_t Value) { Interlaced_ = Value; }
  uint16_t Quality() const { return Quality_; }
  // 0 becomes 1, anything above 100 (as an unsigned value) 100.
  void SetQuality(uint32_t Value);
  uint32_t EnabledFormats() const { return EnabledFormats_; }
  void SetEnabledFormats(uint32_t Value) { EnabledFormats_ = Value; }
  uint8_t TIFFInvert() const { return TIFFInvert_; }
  uint8_t JPEGSampling() const { return JPEGSampling_; }
  TkelImageFile* CurrentFormat() const { return CurrentFormat_.get(); }

  // The format of the name's extension (after the last dot of its last path component, any case);
  // FF_UNKNOWN for an unknown or missing extension.
  TkelFileFormat FormatFromExtension(const std::string& FileName) const;
  // Frees the current format object and makes the one for Format, lent ImageInfo; null for a format
  // without a class.
  TkelImageFile* CreateFormat(TkelFileFormat Format);
  // FF_ALL takes the format from FileName's extension.
  void SaveToFile(const std::string& FileName, TkelFileFormat Format, HBITMAP Bitmap);
  // Writes into the caller's stream; FF_ALL, having no name to go by, is not supported here.
  void SaveToStream(TStream* Stream, TkelFileFormat Format, HBITMAP Bitmap);
  // "Name (*.a, *.b)|*.a;*.b|" for each enabled format that can be written, in the dialog's fixed order.
  void GetFilter(std::string& Filter) const;
  std::string GetFilter() const;

 private:
  void Lock();
  void Unlock();
  void RunSave(TkelFileFormat Format, HBITMAP Bitmap, const std::string* FileName, TStream* Stream);

  uint8_t LastError_ = EC_OK;
  int LastSystemError_ = 0;
  std::recursive_mutex FileLock_;
  // Callers inside or waiting for FileLock_; counted without a lock of its own.
  std::atomic<int32_t> LockCount_ = 0;
  uint8_t Compression_ = CP_NONE;
  uint32_t EnabledFormats_ = kDefaultEnabledFormats;
  std::unique_ptr<TkelImageFile> CurrentFormat_;
  TkelImageInfo ImageInfo_;
  uint8_t Interlaced_ = 0;
  uint16_t Quality_ = 100;
  const uint8_t TIFFInvert_ = 1;
  const uint8_t JPEGSampling_ = 1;
};

// The one manager of the program.
TkelImageFileMgr& ImageFileMgr();

class TkelImage;

// Saving an image through the one manager; the outcome is the manager's LastError. SaveToFile picks the
// format by the name's extension and leaves the image's Modified as it was; SaveToStream always writes an
// uncompressed BMP and clears Modified.
void SaveToFile(TkelImage& Image, const std::string& FileName);
// Why a save failed with the error code Error (by default the manager's last): the system's reason when the
// manager kept one with that code ("Read-only file system", "No space left on device", ...), else the code's text;
// without a final full stop.
std::string SaveFailureReason(int Error = ImageFileMgr().LastError());
// The report of a save that failed: "Could not save the image as <FileName>: <reason>."
std::string SaveFailureText(const std::string& FileName, int Error = ImageFileMgr().LastError());
void SaveToStream(TkelImage& Image, TStream* Stream);
