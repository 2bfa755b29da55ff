// The shape both outside-library bindings share: a module, a loaded flag, a table of entries looked up
// by exported name, and a release at process exit registered once.
#pragma once

#include <array>
#include <cstddef>

#include "platform/dynlib.h"

template <std::size_t N>
class TLibraryBinding {
 public:
  constexpr TLibraryBinding(const char* libraryName, const char* const (&entryNames)[N], void (*exitProc)())
      : libraryName_(libraryName), entryNames_(entryNames), exitProc_(exitProc) {}

  bool Load() {
    if (loaded_) return true;
    void* module = DynLib::Load(libraryName_);
    if (!module) return false;  // silent; the next call tries again
    module_ = module;
    loaded_ = true;
    DynLib::RegisterExitProc(exitProc_);
    for (std::size_t i = 0; i < N; ++i) entries_[i] = DynLib::Symbol(module, entryNames_[i]);
    return true;
  }

  // The entries are forgotten with the module, so that no call can reach unmapped code.
  bool Unload() {
    if (module_) DynLib::Free(module_);
    module_ = nullptr;
    loaded_ = false;
    entries_.fill(nullptr);
    return true;
  }

  bool Loaded() const { return loaded_; }
  void* Entry(std::size_t index) const { return index < N ? entries_[index] : nullptr; }
  // The typed entry, or null while unbound or when the library lacks it.
  template <typename Fn>
  Fn Get(std::size_t index) const {
    return loaded_ ? reinterpret_cast<Fn>(entries_[index]) : nullptr;
  }

 private:
  const char* libraryName_;
  const char* const (&entryNames_)[N];
  void (*exitProc_)();
  void* module_ = nullptr;
  bool loaded_ = false;
  std::array<void*, N> entries_{};
};
