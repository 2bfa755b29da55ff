// The registry: INI-style access to a small tree store of keys and string values, one store per root key.
//
// Every value is a string. Integers are stored as signed decimal text (0x8009FFFF as "-2146828289"),
// Booleans as "1" and "0"; a stored text that is not a decimal int32 reads as the caller's default, and
// a Boolean reads as true for any number other than 0. A section is a subkey path below the open key
// ("0\1" is allowed); the empty section is the open key itself. With no key open, the root key is used.
// Key and value names compare without regard to ASCII letter case and keep the case first written. The
// empty value name is the key's default value.
//
// Where the stores live: $KELBROOK_REGISTRY_DIR, else $XDG_CONFIG_HOME/kelbrook, else
// ~/.config/kelbrook; files HKLM.reg, HKCU.reg and HKCR.reg, each with a lock file "<store>.lock". The
// folder is made (mode 0700) at the first write; stores are written with mode 0600.
//
// Store format (UTF-8 text, LF line ends, the last line ended too):
//   KELBROOK-REGISTRY 1
//   [SOFTWARE\Kelbrook\Lumora]          a key, its path from the root key ("[]" is the root key)
//   "Bayer"="0"                         a value of the key above: quoted name = quoted data
// Inside quotes, \\ \" \n \r \t and \xHH (other control bytes) are escaped; every other byte is itself,
// so any text round-trips. Key names hold no control characters and no backslash. Anything else in the
// file makes the whole store corrupt.
//
// Several processes may share a store: each write takes an exclusive lock, re-reads the store, applies its
// one change, and replaces the file atomically (temporary file, fsync, rename), so concurrent writers of
// different values lose none. Reads take no lock and re-read the file whenever it changed. A damaged store
// (not in this format, or over 64 MiB) reads as empty; the next write renames it aside
// ("HKLM.reg.corrupt-<time>") and starts a new one, so a damaged store is never silently overwritten. A
// store that cannot be read (no permission, not a file, a read error) may be intact: it reads as empty and
// is never renamed or written, every write to it raises. Either event leaves a notice for the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/exceptions.h"

enum TRootKey { HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };

// Raised when a change cannot reach the store (folder or file not writable, disk full, bad name).
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

class TRegIniFile {
 public:
  explicit TRegIniFile(TRootKey root = HKEY_CURRENT_USER);
  TRegIniFile(const TRegIniFile&) = delete;
  TRegIniFile& operator=(const TRegIniFile&) = delete;

  TRootKey RootKey() const { return root_; }
  void SetRootKey(TRootKey root);  // closes the open key

  // Paths are taken from the root key; leading, trailing and doubled backslashes are ignored. Returns
  // false when the key is missing and canCreate is false, or when it cannot be created (LastError tells
  // why); the previous key stays open then.
  bool OpenKey(const std::string& path, bool canCreate);
  void CloseKey();
  bool HasOpenKey() const { return open_; }
  std::string CurrentPath() const;  // the open key's path as opened, joined by '\'; "" for the root
  bool KeyExists(const std::string& path) const;
  const std::string& LastError() const { return lastError_; }
  // False when the root key's store is damaged or cannot be read (see above): a part that only adds to a
  // store it does not own leaves such a store to the program that reports it.
  bool StoreUsable() const;

  bool ValueExists(const std::string& section, const std::string& ident) const;
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& defaultValue) const;
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t defaultValue) const;
  bool ReadBool(const std::string& section, const std::string& ident, bool defaultValue) const;
  std::vector<std::string> ReadSection(const std::string& section) const;  // value names, as stored
  std::vector<std::string> ReadSections() const;                          // subkey names of the open key

  // Writes create the section's keys as needed; all raise ERegistryException on failure.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);
  void EraseSection(const std::string& section);  // the subkey and all below it; missing: nothing
  void DeleteKey(const std::string& section, const std::string& ident);  // one value; missing: nothing

 private:
  TRootKey root_;
  bool open_ = false;
  std::vector<std::string> path_;
  std::string lastError_;
};

// Messages for the user about stores that could not be used as they were: a damaged store set aside
// (naming where it went), a store that cannot be read (told once per store). Each is returned by one call
// only, so whichever part of a program shows them shows each once; empty when there is nothing new.
std::vector<std::string> TakeRegistryNotices();

// The folder the stores live in (see above); exposed for diagnostics and tests.
std::string RegistryStoreDir();
