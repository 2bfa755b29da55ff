/*
 * Works out where each per-user file of the data source lives. Each path is taken from an
 * environment variable when it is set and not empty; otherwise it is built under the XDG state or
 * config directory, which falls back to a directory below the home directory. EnsurePrivateDir
 * creates the directory chain that a file needs before it is written there.
 */
#include "twain/kelTWAINPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// An unset variable and one set to the empty string both come back empty, so every caller treats
// them the same way, as absent.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = EnvOr("HOME");
  if (!home.empty()) return home;
  // When HOME is empty, the home directory comes from the password entry of the real user id. If
  // that lookup fails as well, "/" is used.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// XDG base directories must be absolute; a relative value is ignored as the XDG rules say.
std::string XdgDir(const char* var, const char* fallback) {
  std::string dir = EnvOr(var);
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/" + fallback;
  return dir;
}

}  // namespace

std::string BrisvaneStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state") + "/brisvane"; }

std::string TraceLogPath() {
  std::string path = EnvOr("BRISVANE_LOG");
  return path.empty() ? BrisvaneStateDir() + "/DS-VESKAN.LOG" : path;
}

std::string InitialTraceLogPath() { return BrisvaneStateDir() + "/APPTWN.LOG"; }

std::string TraceIniPath() {
  std::string path = EnvOr("BRISVANE_INI");
  return path.empty() ? XdgDir("XDG_CONFIG_HOME", ".config") + "/kelTWAIN.INI" : path;
}

std::string DefaultTransferFileName() { return BrisvaneStateDir() + "/twain.bmp"; }

bool EnsurePrivateDir(const std::string& Dir) {
  if (Dir.empty()) return false;
  struct stat st;
  if (stat(Dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = Dir.find_last_of('/');
  // Parents are created first, by recursing on the part before the last slash. The check slash > 0
  // stops the recursion at the root, so "/a" never recurses on an empty string.
  if (slash != std::string::npos && slash > 0 && !EnsurePrivateDir(Dir.substr(0, slash))) return false;
  // EEXIST is also taken as success, which covers a directory made by another process between the
  // stat and the mkdir. Only directories created here get mode 0700.
  return mkdir(Dir.c_str(), 0700) == 0 || errno == EEXIST;
}
