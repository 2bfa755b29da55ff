#include "kelImageFileMgr.h"

#include <strings.h>

#include <cstring>
#include <string_view>
#include <type_traits>

#include "formats/kelBmpImage.h"
#include "formats/kelJPEGImage.h"
#include "formats/kelIconImage.h"
#include "formats/kelPCXImage.h"
#include "formats/kelPxMImage.h"
#include "formats/kelSGIImage.h"
#include "formats/kelPNGImage.h"
#include "formats/kelTargaImage.h"
#include "formats/kelTIFFImage.h"
#include "image/kelImage.h"
#include "platform/resstrings.h"
#include "platform/hotpath.h"

namespace {

using FormatFactory = std::unique_ptr<TkelImageFile> (*)(TkelFileFormat Format, const TkelImageFileMgr& Manager);

// Makes a T; a class whose constructor takes the format value (one class for several formats) gets it.
template <class T>
KEL_SAVE_PATH std::unique_ptr<TkelImageFile> Make(TkelFileFormat Format, const TkelImageFileMgr&) {
  if constexpr (std::is_constructible_v<T, TkelFileFormat>) {
    return std::make_unique<T>(Format);
  } else {
    return std::make_unique<T>();
  }
}

struct FormatClass {
  TkelFileFormat Format;
  FormatFactory Create;
};

// The format classes, one line each. A class that takes options from the manager (TIFFInvert,
// JPEGSampling) gets a factory of its own that sets them on the new object.
const FormatClass kFormatClasses[] = {
    {FF_BMP, &Make<TkelBmpImage>},
    {FF_JPEG, &MakeJPEGImage},
    {FF_DIB, &Make<TkelBmpImage>},
    {FF_TARGA, &Make<TkelTargaImage>},
    {FF_PCX, &Make<TkelPCXImage>},
    {FF_PBM, &Make<TkelPxMImage>},
    {FF_PGM, &Make<TkelPxMImage>},
    {FF_PPM, &Make<TkelPxMImage>},
    {FF_SGI, &Make<TkelSGIImage>},
    {FF_ICO, &Make<TkelICONImage>},
    {FF_PNG, &Make<TkelPNGImage>},
    {FF_TIFF, &MakeTIFFImage}, {FF_CRI, &MakeTIFFImage},
};

struct ExtensionFormat {
  const char* Extension;
  TkelFileFormat Format;
};

const ExtensionFormat kExtensions[] = {
    {"bmp", FF_BMP}, {"rle", FF_BMP},  {"cri", FF_CRI}, {"dib", FF_DIB}, {"ico", FF_ICO},  {"jpg", FF_JPEG},
    {"jpeg", FF_JPEG}, {"pbm", FF_PBM}, {"pcx", FF_PCX}, {"pgm", FF_PGM}, {"png", FF_PNG},  {"ppm", FF_PPM},
    {"bw", FF_SGI},  {"rgb", FF_SGI},  {"rgba", FF_SGI}, {"sgi", FF_SGI}, {"tif", FF_TIFF}, {"tga", FF_TARGA},
};

// Whether the format has a class that writes files (the filter offers only those).
bool Writable(TkelFileFormat Format, const TkelImageFileMgr& Manager) {
  for (const FormatClass& c : kFormatClasses)
    if (c.Format == Format) return c.Create(Format, Manager)->CanWrite();
  return false;
}

struct FilterEntry {
  int Bit;
  int NameId;
  const char* Pattern;
};

const FilterEntry kFilters[] = {
    {2, 65193, " (*.cri)|*.cri|"},
    {7, 65198, " (*.jpg, *.jpeg)|*.jpg;*.jpeg|"},
    {12, 65171, " (*.pbm)|*.pbm|"},
    {13, 65172, " (*.pgm)|*.pgm|"},
    {14, 65173, " (*.png)|*.png|"},
    {15, 65174, " (*.ppm)|*.ppm|"},
    {16, 65175, " (*.bw, *.rgb, *.rgba, *.sgi)|*.bw;*.rgb;*.rgba;*.sgi|"},
    {17, 65176, " (*.tif)|*.tif|"},
    {18, 65177, " (*.tga, *.vda, *.icb, *.vst)|*.tga;*.vda;*.icb;*.vst|"},
    {20, 65179, " (*.bmp)|*.bmp|"},
    {21, 65180, " (*.dib)|*.dib|"},
    {19, 65178, " (*.ico)|*.ico|"},
    {22, 65181, " (*.pcx)|*.pcx|"},
};

}  // namespace

TkelImageFileMgr::TkelImageFileMgr() = default;

TkelImageFileMgr::~TkelImageFileMgr() = default;

KEL_SAVE_PATH TkelImageFileMgr& ImageFileMgr() {
  static TkelImageFileMgr* manager = new TkelImageFileMgr;  // lives until the program ends
  return *manager;
}

KEL_SAVE_PATH void TkelImageFileMgr::Lock() {
  LockCount_.fetch_add(1, std::memory_order_relaxed);
  FileLock_.lock();
}

KEL_SAVE_PATH void TkelImageFileMgr::Unlock() {
  FileLock_.unlock();
  LockCount_.fetch_sub(1, std::memory_order_relaxed);
}

KEL_SAVE_PATH void TkelImageFileMgr::SetQuality(uint32_t Value) {
  if (Value == 0) Value = 1;
  if (Value > 100) Value = 100;
  Quality_ = static_cast<uint16_t>(Value);
}

KEL_SAVE_PATH TkelFileFormat TkelImageFileMgr::FormatFromExtension(const std::string& FileName) const {
  const std::string_view name = std::string_view(FileName).substr(FileName.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return FF_UNKNOWN;
  const std::string_view ext = name.substr(dot + 1);
  for (const ExtensionFormat& e : kExtensions)
    if (ext.size() == std::strlen(e.Extension) && strncasecmp(ext.data(), e.Extension, ext.size()) == 0)
      return e.Format;
  return FF_UNKNOWN;
}

KEL_SAVE_PATH TkelImageFile* TkelImageFileMgr::CreateFormat(TkelFileFormat Format) {
  CurrentFormat_.reset();
  for (const FormatClass& c : kFormatClasses) {
    if (c.Format != Format) continue;
    CurrentFormat_ = c.Create(Format, *this);
    CurrentFormat_->SetImageInfo(&ImageInfo_);
    break;
  }
  return CurrentFormat_.get();
}

KEL_SAVE_PATH void TkelImageFileMgr::RunSave(TkelFileFormat Format, HBITMAP Bitmap, const std::string* FileName,
                                             TStream* Stream) {
  Lock();
  struct Unlocker {
    TkelImageFileMgr* Manager;
    ~Unlocker() { Manager->Unlock(); }
  } unlocker{this};
  LastSystemError_ = 0;
  if (Format == FF_ALL && FileName) Format = FormatFromExtension(*FileName);
  TkelImageFile* format = Format < FF_UNKNOWN ? CreateFormat(Format) : nullptr;
  if (!format) {
    LastError_ = EC_FORMATNOTSUPPORTED;
    ImageInfo_.Clear();
    return;
  }
  format->SetCompression(Compression_);
  format->SetQuality(Quality_);
  format->SetInterlaced(Interlaced_);
  // Whatever happens, the next save starts without this one's metadata or format object.
  auto finish = [&]() KEL_SAVE_PATH {
    ImageInfo_.Clear();
    CurrentFormat_.reset();
  };
  try {
    if (FileName) {
      format->SaveToFile(*FileName, Bitmap);
    } else {
      format->SetDibHandle(Bitmap);
      format->WriteImage(Stream);
    }
  } catch (const EWriteError& e) {
    // A write error (a full disk, a failing device) is an outcome like any other, whichever format
    // met it: the old file stays and LastError tells the caller.
    LastSystemError_ = format->SystemError();
    if (LastSystemError_ == 0) LastSystemError_ = e.SystemError() != 0 ? e.SystemError() : Stream ? Stream->SystemError() : 0;
    finish();
    LastError_ = EC_WRITETOFILE;
    return;
  } catch (...) {
    finish();
    LastError_ = EC_UNKNOWN;
    throw;
  }
  LastError_ = format->Error();
  LastSystemError_ = format->SystemError();
  // Writing into the caller's stream, a format that caught the write error left the reason with the stream.
  if (Stream && LastSystemError_ == 0 && LastError_ == EC_WRITETOFILE) LastSystemError_ = Stream->SystemError();
  finish();
}

KEL_SAVE_PATH void TkelImageFileMgr::SaveToFile(const std::string& FileName, TkelFileFormat Format, HBITMAP Bitmap) {
  if (!Bitmap) {
    LastError_ = EC_NOSOURCE;
    LastSystemError_ = 0;
    ImageInfo_.Clear();
    return;
  }
  RunSave(Format, Bitmap, &FileName, nullptr);
}

void TkelImageFileMgr::SaveToStream(TStream* Stream, TkelFileFormat Format, HBITMAP Bitmap) {
  if (!Bitmap) {
    LastError_ = EC_NOSOURCE;
    LastSystemError_ = 0;
    ImageInfo_.Clear();
    return;
  }
  RunSave(Format, Bitmap, nullptr, Stream);
}

void TkelImageFileMgr::GetFilter(std::string& Filter) const {
  Filter.clear();
  for (const FilterEntry& f : kFilters) {
    if (!(EnabledFormats_ & (1u << f.Bit))) continue;
    if (!Writable(static_cast<TkelFileFormat>(f.Bit), *this)) continue;
    Filter += LoadResString(f.NameId);
    Filter += f.Pattern;
  }
}

std::string TkelImageFileMgr::GetFilter() const {
  std::string filter;
  GetFilter(filter);
  return filter;
}

// ---- the image's two save operations -----------------------------------------------------------------

KEL_SAVE_PATH void SaveToFile(TkelImage& Image, const std::string& FileName) {
  TkelImageFileMgr& manager = ImageFileMgr();
  TkelImageInfo* info = manager.ImageInfo();
  if (Image.HasImageInfo()) info->Assign(*Image.ImageInfo());
  info->SetResolutionUnit(RU_METER);
  info->SetXResolution(Image.XResolution());
  info->SetYResolution(Image.YResolution());
  // Taking the handle makes the canvas give its pixels back first.
  HBITMAP bitmap = Image.GetDibHandle();
  manager.SetCompression(Image.Compression());
  manager.SetQuality(Image.Quality());
  manager.SetInterlaced(Image.Interlaced());
  manager.SaveToFile(FileName, FF_ALL, bitmap);
}

void SaveToStream(TkelImage& Image, TStream* Stream) {
  TkelImageFileMgr& manager = ImageFileMgr();
  TkelImageInfo* info = manager.ImageInfo();
  info->SetResolutionUnit(RU_METER);
  info->SetXResolution(Image.XResolution());
  info->SetYResolution(Image.YResolution());
  HBITMAP bitmap = Image.GetDibHandle();
  // Stream consumers (the TWAIN transfers) rely on an uncompressed DIB, whatever the image's option.
  manager.SetCompression(CP_NONE);
  manager.SetQuality(Image.Quality());
  manager.SetInterlaced(Image.Interlaced());
  manager.SaveToStream(Stream, FF_BMP, bitmap);
  Image.SetModified(false);
}

std::string SaveFailureReason(int Error) {
  const TkelImageFileMgr& manager = ImageFileMgr();
  // The system's reason belongs to the manager's own last error: a code from elsewhere keeps its own text.
  std::string reason = Error == manager.LastError() && manager.LastSystemError() != 0
                           ? SystemErrorText(manager.LastSystemError())
                           : ImageErrorMessage(Error);
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

std::string SaveFailureText(const std::string& FileName, int Error) {
  return "Could not save the image as " + FileName + ": " + SaveFailureReason(Error) + ".";
}
