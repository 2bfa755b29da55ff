// TkelImageFile: the abstract base of every image file format. It binds one DIB section (the bitmap to
// write, or the one a reader creates), keeps its header and colour table, the save options, a buffered
// stream over the file, a scratch memory stream and an error code, and runs the format's ReadImage or
// WriteImage between opening and closing the file under a lock.
//
// A format class overrides CheckSignature, ReadImage and WriteImage (and, where it needs to, Create-time
// defaults, GetImageCount and CloseFile). A writer follows one pattern: BeginWrite (no stream gives
// EC_FILENOTOPEN; attach BufferStream to the stream in writing mode; ReadDIB; stop when it fails); write
// headers, colours and pixels through BufferStream, turning caught exceptions into codes; Flush. A reader:
// BeginRead (no stream gives EC_FILENOTOPEN; attach BufferStream); CheckSignature; read the headers into
// Header; validate them against the stream's size; CreateDIB; read or decode the pixels into Bits, top-down
// files turned bottom-up; leave the caller's stream where BufferStream stopped.
//
// Saving never destroys an existing file: SaveToFile writes a temporary file in the target's folder and
// renames it over the target only when the save succeeded (Error 0, no exception); AppendToFile works on
// such a copy of the file. A failed save leaves the old file as it was and no temporary file behind; the
// temporary file of a killed save is removed later, once it is surely nobody's (RemoveStaleTemporaryFiles).
// A link is followed (its target is written, the link stays); a character device is written in place;
// a FIFO, socket, block device, folder or read-only file is refused with EC_CREATEFILE. A save that replaces
// a file puts the new file's data on the disk before the rename, so that a power cut cannot leave the name
// with an empty file; a save to a new name (every auto-save frame) does not wait for the disk. The file
// replaced keeps its owner, group, mode and names: the new file takes them before the rename where the
// system lets it, and otherwise (or for a file with hard links) its content is written into the target
// itself, a copy of the old file kept beside it until that is done (ReplaceInPlace).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "formats/kelFileStream.h"
#include "formats/kelImageCompress.h"
#include "image/kelImageTypeDef.h"
#include "image/kelImageInfo.h"
#include "platform/dib.h"
#include "platform/streams.h"

// Removes from Folder the temporary files that saves killed before their rename left: files of our naming
// (ParseTempFileName), plain files of one link of the user who sweeps, not written for ten minutes, whose
// process no longer exists; nothing else. A save does this itself the first time it writes into a folder; the start
// of auto save asks for it again.
void RemoveStaleTemporaryFiles(const std::string& Folder);

// The file a save writes for FileName: the end of its chain of links (a link to nothing gives the name it
// points at, which the save then creates), or FileName itself. Empty for a chain of links that does not end.
std::string SavedFileName(const std::string& FileName);

// The name of a save's temporary file beside its target: ".<Base>.<Pid>.<Counter>.<Tick>.tmp", the process
// id and the counter in decimal, the tick in lower-case hexadecimal, none with a leading zero.
struct TkelTempFileName {
  std::string Base;      // the target's own name, never empty
  int Pid = 0;           // the saving process, above 0
  uint32_t Counter = 0;  // the process's saves so far
  uint32_t Tick = 0;     // the low 24 bits of its clock at its first save
};
std::string MakeTempFileName(const TkelTempFileName& Parts);
// Whether Name is exactly what MakeTempFileName makes of some parts (then given in Parts): a name that
// differs in any way (a leading zero, another width, capitals, a sign, more digits) is someone else's.
bool ParseTempFileName(std::string_view Name, TkelTempFileName& Parts);

// How a writer sees the bound bitmap. 0 to 3 are TIFF's photometric interpretations.
enum TkelColorInterpretation : uint8_t {
  CI_WHITEISZERO = 0,  // grey ramp, darkest last
  CI_BLACKISZERO = 1,  // grey ramp, darkest first
  CI_RGB = 2,          // 24-bit, and any depth above 8 not listed
  CI_PALETTE = 3,      // a colour table with at least one non-grey entry
  CI_RGBA = 9,         // 32-bit
  CI_RGB16 = 10,       // 15- or 16-bit
};

class TkelImageFile {
 public:
  using TProgressEvent = std::function<void(TkelImageFile* Sender, int Percent, bool& Cancel)>;
  static constexpr int64_t kBufferSize = 65535;
  static constexpr int64_t kDataPiece = 32768;

  TkelImageFile();
  virtual ~TkelImageFile();
  TkelImageFile(const TkelImageFile&) = delete;
  TkelImageFile& operator=(const TkelImageFile&) = delete;

  // ---- template operations (each returns with the lock released) ---------------------------------------
  virtual int32_t GetImageCount() { return ImageCount_; }
  // Without CanAppend: EC_NOAPPEND and the file is not touched.
  virtual void AppendToFile(const std::string& FileName, HBITMAP Bitmap);
  // Detaches BufferStream, records the file size in the lent metadata, closes the stream, puts a
  // temporary file in place (or removes it after a failure), and unlocks.
  virtual void CloseFile(std::unique_ptr<TStream>& Stream);
  // Base check: EC_BADFORMAT (EC_FILENOTOPEN without a stream), attaches BufferStream and records the
  // start offset. A format then reads its signature at StartOffset and sets Error 0 when it matches.
  virtual TkelErrorCode CheckSignature(TStream* Stream);
  virtual void ReadImage(TStream* Stream) = 0;
  // The bitmap the reader created, owned by the caller; null when the read failed.
  virtual HBITMAP LoadFromFile(const std::string& FileName);
  // Locks and opens: fmCreate opens a temporary file beside FileName (EC_CREATEFILE when that cannot be
  // done, also for a folder, a read-only file or a FIFO of that name; a character device opens in place);
  // a read-write mode opens a temporary copy of FileName, which must be a writable regular file; other
  // modes open FileName (EC_OPENFILE). Unlocks when no stream results.
  virtual bool OpenFile(const std::string& FileName, uint16_t Mode, std::unique_ptr<TStream>& Stream);
  // A format that cannot write refuses the save with EC_FORMATNOTSUPPORTED before any file is touched.
  virtual void SaveToFile(const std::string& FileName, HBITMAP Bitmap);
  // How a save that replaces an existing file puts the new file's data on the disk before the rename
  // (fdatasync; a failure fails the save with EC_WRITETOFILE). A save to a new name does not wait for the
  // disk. Tests put a function here that watches the calls.
  static int (*FlushFileData)(int Fd);
  virtual void WriteImage(TStream* Stream) = 0;
  // False for a read-only format.
  virtual bool CanWrite() const { return true; }

  // ---- state and options -----------------------------------------------------------------------------
  TkelErrorCode Error() const { return Error_; }
  // The system's reason (errno) that went with Error when a system call gave it (creating, writing, renaming
  // or reading the file); 0 when Error is not the system's. ImageErrorText(Error(), SystemError()) says both.
  int SystemError() const { return SystemError_; }
  uint32_t WinError() const { return WinError_; }
  TkelImageInfo* ImageInfo() const { return ImageInfo_; }
  // Lends metadata; never freed here.
  void SetImageInfo(TkelImageInfo* Info) { ImageInfo_ = Info; }
  uint8_t Compression() const { return Compression_; }
  void SetCompression(uint8_t Value) { Compression_ = Value; }
  uint16_t Quality() const { return Quality_; }
  void SetQuality(uint16_t Value) { Quality_ = Value; }
  uint8_t Interlaced() const { return Interlaced_; }
  void SetInterlaced(uint8_t Value) { Interlaced_ = Value; }
  bool CanAppend() const { return CanAppend_; }
  int32_t ImageIndex() const { return ImageIndex_; }
  void SetImageIndex(int32_t Value) { ImageIndex_ = Value; }
  int64_t StartOffset() const { return StartOffset_; }
  TProgressEvent OnProgress;

  // The bound bitmap. Binding one for writing does not take it over.
  HBITMAP DibHandle() const { return DibHandle_; }
  void SetDibHandle(HBITMAP Bitmap);
  // Hands a bitmap the reader created to the caller; the object forgets it.
  HBITMAP ReleaseDib();

  const BITMAPINFO& Header() const { return *Header_; }
  uint8_t* Bits() const { return Bits_; }
  int32_t LongWidth() const { return LongWidth_; }
  int32_t BitCount() const { return BitCount_; }
  uint32_t NumColors() const { return NumColors_; }
  TkelBufferStream& BufferStream() { return BufferStream_; }

  // ---- bitmap operations for the formats --------------------------------------------------------------
  // Reads the bound bitmap's description into Header (writers start with it); EC_INVALIDHANDLE and false
  // when it is no live section. Lent metadata marked Modified gives the header its resolution.
  bool ReadDIB();
  // Creates a bottom-up section from Header (readers): width, height and bit count are validated first
  // (EC_BADFORMAT for nonsense, EC_MEMORY beyond the image limits); EC_WINDOWS when none results.
  // ForOverwrite leaves the pixel bytes of each row undefined, for a reader that writes every one of them
  // or fails (which deletes the section) before the section is seen.
  bool CreateDIB(bool ForOverwrite = false);
  // Entries (at most MaxIndex + 1) of the bound section's colour table; 0 without a section.
  uint32_t GetColorTable(RGBQUAD* Dest, int MaxIndex) const;
  // Writes Header's colour table (NumColors entries) into the bound section.
  void SetColorTable();
  TkelColorInterpretation ColorInterpretation() const;
  // Fills NumColors entries of Header's table with a grey ramp: ascending for 1 (and 3), descending for 0.
  void FillGreyPalette(int Interpretation);
  // Swaps the first and third byte of every 3-byte pixel of every row.
  void SwapRedBlue();
  // The negative of the bound section, in place: pixel bytes complemented, or for palette images the
  // colour table; 15- and 16-bit images stay as they are.
  void InvertImage();
  void SeekFromStart(int64_t Offset);
  // Move Count bytes through BufferStream; true only when all of them moved.
  bool ReadData(void* Dest, int64_t Count);
  bool WriteData(const void* Source, int64_t Count);

  // ---- small utilities -----------------------------------------------------------------------------
  // Swaps the two low bytes; the upper half of the argument stays.
  static uint32_t SwapWord(uint32_t Value) { return (Value & 0xFFFF0000u) | ((Value & 0xFF) << 8) | ((Value >> 8) & 0xFF); }
  static uint32_t SwapLong(uint32_t Value) {
    return (Value >> 24) | ((Value >> 8) & 0xFF00) | ((Value << 8) & 0xFF0000) | (Value << 24);
  }
  static int32_t Min(int32_t A, int32_t B) { return A < B ? A : B; }
  // 0 for arguments that are not positive.
  static double Log10(double Value);

 protected:
  void Lock();
  void Unlock();
  // Deletes a bitmap the reader created and still holds.
  void DeleteOwnedDib();
  // Picture row (0 = top) of the bound bottom-up section.
  uint8_t* ScanLine(int64_t Row) const;

  // ---- steps every format takes -------------------------------------------------------------------------
  // A writer's start: EC_FILENOTOPEN without a stream, else BufferStream attached for writing at the
  // stream's position (StartOffset) and the bound bitmap read (ReadDIB). False when the writer must stop.
  bool BeginWrite(TStream* Stream, bool BigEndian);
  // A reader's start: EC_FILENOTOPEN and false without a stream, else BufferStream attached for reading.
  bool BeginRead(TStream* Stream, bool BigEndian);
  // A signature check's start: the base check, then the first Count bytes of the image into Dest. False
  // when there is no stream or the bytes cannot be read: EC_READFROMFILE for a short file or a read
  // error, Otherwise for any other failure. Error stays EC_BADFORMAT until the format sees its signature.
  bool ReadSignature(TStream* Stream, void* Dest, int64_t Count, TkelErrorCode Otherwise = EC_READFROMFILE);
  // Codes Total bytes of the coder's bitmap and writes them through BufferStream, offering Request bytes
  // to each Compress call (0: all that remain); stops at the first error (EC_COMPRESSERROR for a coder
  // that makes no progress). Returns the bytes written.
  int64_t CompressToStream(TkelImageCompress& Coder, int64_t Total, int64_t Request);
  // Feeds Coder from BufferStream until Total bytes of pixels are decoded, a block at a time, and leaves
  // the stream just after the last byte the coder used. A file that ends first gives EC_ENDOFFILE (also
  // for EC_ENDOFDATA when EndOfDataIsEndOfFile); other coder errors are kept as they are.
  void DecompressFromStream(TkelImageCompress& Coder, int64_t Total, bool EndOfDataIsEndOfFile);

  std::unique_ptr<TkelImageCompress> Compressor_;
  TkelErrorCode Error_ = EC_OK;
  int SystemError_ = 0;
  uint32_t WinError_ = 0;
  TkelBufferStream BufferStream_;
  TMemoryStream Scratch_;
  bool CanAppend_ = false;
  int32_t ImageCount_ = 1;
  int32_t ImageIndex_ = 0;
  DIBSECTION DibSection_{};
  HBITMAP DibHandle_ = nullptr;
  uint8_t* Bits_ = nullptr;
  // In the object: the colour table alone is a kilobyte, too much to ask the heap for at every save.
  BITMAPINFO HeaderStore_{};
  BITMAPINFO* const Header_ = &HeaderStore_;
  int32_t LongWidth_ = 0;
  int32_t BitCount_ = 0;
  uint32_t NumColors_ = 0;
  TkelImageInfo* ImageInfo_ = nullptr;
  uint8_t Compression_ = CP_NONE;
  uint16_t Quality_ = 100;
  uint8_t Interlaced_ = 0;
  int64_t StartOffset_ = 0;

 private:
  // BufferStream attached to Stream in Mode; EC_FILENOTOPEN and false without a stream.
  bool Attach(TStream* Stream, uint8_t Mode, bool BigEndian);
  std::unique_ptr<TStream> CreateReplacement(const std::string& FileName);
  std::unique_ptr<TStream> CopyForUpdate(const std::string& FileName);
  // Fresh: the finished temporary file's handle, still open when its content goes into Target_ itself.
  void FinishReplacement(int Fresh);
  // Writes the finished temporary file's content (read through Fresh) into Target_ itself, a copy of the old
  // file kept beside it until that is done.
  void ReplaceInPlace(int Fresh);
  // Empties TempName_ and Target_, keeping their storage for the thread's next save.
  void GiveBackNames();

  std::recursive_mutex FileLock_;
  // Callers inside or waiting for FileLock_; counted without a lock of its own.
  std::atomic<int32_t> LockCount_ = 0;
  bool OwnsDib_ = false;
  // The save in progress writes TempName_, which replaces Target_ when it succeeds.
  std::string TempName_;
  std::string Target_;
  // Target_ was there when the save began. A file that appears there meanwhile is someone else's.
  bool TargetExisted_ = false;
  // The file Target_ named when the save began (st_dev, st_ino): only that one is written in place.
  dev_t TargetDevice_ = 0;
  ino_t TargetInode_ = 0;
  // The new content goes into Target_ itself rather than by rename: Target_ has other names (hard links), or
  // the new file could not take its owner or group.
  bool InPlace_ = false;
  // The stream of the file that is to replace Target_ (owned by the caller of OpenFile), closed first.
  TFileStream* NewFile_ = nullptr;
  // The date of the file a save has just created (-1: none), known from its creation.
  double NewFileDate_ = -1;
  bool Aborted_ = false;
};
