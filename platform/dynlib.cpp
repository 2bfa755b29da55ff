#include "dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "debugout.h"

namespace DynLib {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct KnownName {
  const char* windows;  // lower case
  const char* soname;
};
constexpr KnownName kKnownNames[] = {
    {"multicam.dll", "libmulticam.so"},
    {"convcamdll.dll", "libconvcam.so"},
    {"twain_32.dll", "libtwaindsm.so.2"},
};

// The name dlopen gets, or "" when the name must not be loaded.
std::string LoaderName(std::string_view windowsName) {
  std::string name = SonameOf(windowsName);
  if (name.empty()) return {};
  // dlopen resolves any name with a slash from the current directory unless it is absolute.
  if (name.find('/') != std::string::npos && name.front() != '/') return {};
  return name;
}

// The folders the loader searches for a library that this code's object (the program or the shared
// library it is linked into) asks for: its RPATH, LD_LIBRARY_PATH, its RUNPATH, the system folders.
// Sanitizer run-times intercept dlopen, which then searches as if their library had asked; following
// this list keeps the search the same with and without them.
std::vector<std::string> SearchFolders() {
  Dl_info info{};
  link_map* self = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&SearchFolders), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) ||
      !self)
    return {};
  Dl_serinfo size{};
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) return {};
  std::unique_ptr<char[]> buffer(new char[size.dls_size]);
  auto* list = reinterpret_cast<Dl_serinfo*>(buffer.get());
  *list = size;
  if (dlinfo(self, RTLD_DI_SERINFO, list) != 0) return {};
  std::vector<std::string> folders;
  for (unsigned i = 0; i < list->dls_cnt; ++i)
    if (list->dls_serpath[i].dls_name && *list->dls_serpath[i].dls_name)
      folders.push_back(list->dls_serpath[i].dls_name);
  return folders;
}

void* Open(std::string_view windowsName, int flags) {
  const std::string name = LoaderName(windowsName);
  if (name.empty()) {
    OutputDebugString("DynLib: refused to load \"" + std::string(windowsName) + "\"");
    return nullptr;
  }
  if (name.front() != '/') {
    for (const std::string& folder : SearchFolders()) {
      const std::string path = folder + "/" + name;
      if (access(path.c_str(), F_OK) != 0) continue;
      if (void* handle = dlopen(path.c_str(), flags)) return handle;
    }
  }
  // The loader's own search adds its cache of system libraries.
  void* handle = dlopen(name.c_str(), flags);
  if (!handle && !(flags & RTLD_NOLOAD)) {
    const char* why = dlerror();
    OutputDebugString("DynLib: " + name + ": " + (why ? why : "not loaded"));
  }
  return handle;
}

}  // namespace

std::string SonameOf(std::string_view windowsName) {
  const std::string lower = Lower(windowsName);
  for (const KnownName& known : kKnownNames)
    if (lower == known.windows) return known.soname;
  constexpr std::string_view dll = ".dll";
  if (lower.size() > dll.size() && lower.ends_with(dll) && lower.find_first_of("/\\") == std::string::npos)
    return "lib" + lower.substr(0, lower.size() - dll.size()) + ".so";
  return std::string(windowsName);
}

void* Load(std::string_view windowsName) { return Open(windowsName, RTLD_NOW | RTLD_LOCAL); }

void* LoadExisting(std::string_view windowsName) {
  return Open(windowsName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void* Symbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

bool Free(void* handle) { return handle && dlclose(handle) == 0; }

bool RegisterExitProc(void (*proc)()) {
  static std::mutex mutex;
  static std::vector<void (*)()> registered;
  if (!proc) return false;
  std::lock_guard lock(mutex);
  if (std::find(registered.begin(), registered.end(), proc) != registered.end()) return false;
  if (std::atexit(proc) != 0) return false;
  registered.push_back(proc);
  return true;
}

}  // namespace DynLib
