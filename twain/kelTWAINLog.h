// The data source's trace: text lines to the debug output and a log file, and after every triplet a readable
// entry whose names come from an optional mapping file (kelTWAIN.INI). The entries are written only while
// that file exists, so a user switches the detailed trace on by placing it; plain lines are always written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "twain/twain.h"

// A small reader of Windows-style INI files: sections and keys compared without regard to case, entries
// kept in file order, "/" an ordinary character.
class TTraceIni {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // False when the file cannot be read.
  bool Load(const std::string& FileName);
  // The entries of the first section of that name, or null.
  const Entries* Section(std::string_view Name) const;
  // The value of Key in Section, or null.
  const std::string* Value(std::string_view Section, std::string_view Key) const;

 private:
  std::vector<std::pair<std::string, Entries>> Sections_;
};

class TkelTWAINLog {
 public:
  TkelTWAINLog();
  ~TkelTWAINLog();
  TkelTWAINLog(const TkelTWAINLog&) = delete;
  TkelTWAINLog& operator=(const TkelTWAINLog&) = delete;

  const std::string& INIFile() const { return INIFile_; }
  std::string LogFilename;

  // Marks one call of the data source: within it the log file's link is checked once, at its first line,
  // rather than at every line; a file removed between calls is still started afresh. Calls may nest.
  class TCall {
   public:
    explicit TCall(TkelTWAINLog& Log) : Log_(Log) {
      if (Log_.CallDepth_++ == 0) Log_.LinkChecked_ = false;
    }
    ~TCall() { --Log_.CallDepth_; }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

   private:
    TkelTWAINLog& Log_;
  };

  void DeleteLogFile();
  // To the debug output, then appended to the log file as one line (errors ignored).
  void WriteLine(std::string_view Text);
  // From Hold on, lines reach the debug output at once but the file only at Release, in one write, or once
  // 64 KiB have gathered, and the mapping file is looked for once, at the first entry: a memory transfer's
  // hundreds of strips would otherwise cost hundreds of system calls. The lines and their order are the same;
  // lines still held when the log goes are written then.
  void Hold();
  void Release();
  // The first key of Section whose value, taken as a signed 16-bit integer, equals Number; the decimal
  // Number when none does; empty for an empty section name.
  std::string LookupName(std::string_view Section, int64_t Number, size_t MaxLength = 1024) const;
  // The entry of one triplet (DG, DAT and MSG as sent, Data its data), when the mapping file exists.
  void LogTriplet(int Mode, TW_UINT32 DG, TW_UINT16 DAT, const void* Data, TW_UINT16 MSG, TW_UINT16 ReturnCode,
                  TW_UINT16 ConditionCode, int Reserved);

  // Detail builders (each line "Label=value\n").
  std::string IdentityText(const TW_IDENTITY& Identity, TW_UINT16 MSG) const;
  std::string ParentText(const void* Data) const;
  std::string DeviceEventText(const TW_DEVICEEVENT& Event) const;
  std::string ImageInfoText(const TW_IMAGEINFO& Info) const;
  std::string FrameText(const TW_FRAME& Frame) const;
  std::string ImageLayoutText(const TW_IMAGELAYOUT& Layout) const;
  std::string MemXferText(const TW_IMAGEMEMXFER& Xfer) const;
  std::string PendingXfersText(const TW_PENDINGXFERS& Pending) const;
  std::string SetupMemXferText(const TW_SETUPMEMXFER& Setup) const;
  std::string SetupFileXferText(const TW_SETUPFILEXFER& Setup) const;
  std::string SetupFileXfer2Text(const TW_SETUPFILEXFER2& Setup) const;
  std::string UserInterfaceText(const TW_USERINTERFACE& Ui) const;
  std::string SupportedGroupsText(TW_UINT32 Groups) const;
  std::string CapabilityText(const TW_CAPABILITY& Cap) const;
  std::string CapName(TW_UINT16 Cap) const;
  std::string CapValueName(const std::string& Name, TW_UINT16 Cap, const std::string& Text, int64_t Item) const;
  static std::string ItemText(const uint8_t* Item, TW_UINT16 Type);

 private:
  std::string DetailText(TW_UINT16 DAT, const void* Data, TW_UINT16 MSG, TW_UINT16 ReturnCode) const;
  const TTraceIni& Ini() const;

  void CloseLogFile();
  // Bytes appended to the log file, opened or reopened as needed (errors ignored).
  void Append(std::string_view Bytes);
  bool MappingFileExists();

  std::string INIFile_;
  // The log stays open between lines (a transfer writes hundreds); reopened when the name changes or when the
  // file was removed meanwhile (another process loading the source starts the log afresh).
  int LogFd_ = -1;
  std::string LogFdName_;
  int CallDepth_ = 0;
  bool LinkChecked_ = false;
  bool Holding_ = false;
  std::string Held_;
  // While holding: whether the mapping file was looked for, and found.
  bool MappingKnown_ = false, MappingFound_ = false;
  // The mapping file as read for the entry being written; reread for every triplet.
  mutable std::unique_ptr<TTraceIni> Ini_;
};

// Number formats of the trace, independent of the host's locale.
std::string FormatFixed(double Value, int Decimals);
std::string FormatGeneral(double Value);
