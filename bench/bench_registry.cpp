// The settings store: reading a store of 100,000 values under one key, next to Qt's QSettings reading the
// same values from an INI file, and next to a plain read(2) of the store's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_tmpfs.h"
#include "platform/registry.h"

namespace {

constexpr int kValues = 100000;
constexpr int kProbe = kValues / 2;  // the value both sides look up after reading

std::string Name(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "Value%06d", i);
  return text;
}

std::string Data(int i) { return std::to_string(static_cast<int32_t>(i * 2654435761u)); }

void WriteText(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
}

// Both readers keep what they read while the file stays the same; a new modification time makes each read
// the file again. The times only ever grow, so no two calls see the same one.
void Touch(const std::string& file) {
  static int64_t tick = 1000000000;
  ++tick;
  const struct timespec times[2] = {{tick, 0}, {tick, 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("cannot touch " + file);
}

// Ours: the store (HKCU.reg in its own folder) read by a new TRegIniFile, which then looks up one value. The
// peer: QSettings on an INI file with the same names and data in one section, made anew per call, as the
// store's object is, and asked for the same value.
kelbench::Pair StoreRead() {
  struct State {
    std::string store, ini;
  };
  auto s = std::make_shared<State>();
  const std::string dir = BenchDir() + "/registry";
  ::mkdir(dir.c_str(), 0700);
  ::setenv("KELBROOK_REGISTRY_DIR", dir.c_str(), 1);
  s->store = dir + "/HKCU.reg";
  s->ini = BenchDir() + "/values.ini";
  std::string store = "KELBROOK-REGISTRY 1\n[]\n[Values]\n", ini = "[Values]\n";
  for (int i = 0; i < kValues; ++i) {
    store += '"' + Name(i) + "\"=\"" + Data(i) + "\"\n";
    ini += Name(i) + '=' + Data(i) + '\n';
  }
  WriteText(s->store, store);
  WriteText(s->ini, ini);
  return {[s] {
            Touch(s->store);
            TRegIniFile reg(HKEY_CURRENT_USER);
            if (reg.ReadString("Values", Name(kProbe), "") != Data(kProbe)) throw std::runtime_error("wrong value");
          },
          [s] {
            Touch(s->ini);
            QSettings settings(QString::fromStdString(s->ini), QSettings::IniFormat);
            const QString key = QStringLiteral("Values/") + QString::fromStdString(Name(kProbe));
            if (settings.value(key).toString().toStdString() != Data(kProbe)) throw std::runtime_error("wrong value");
          }};
}

// The same store read as above next to the bottom line: its bytes read with one read(2) into a block made
// per call (the store's reader makes one too).
kelbench::Pair StoreReadAgainstBytes() {
  kelbench::Pair pair = StoreRead();
  const std::string file = BenchDir() + "/registry/HKCU.reg";
  pair.peer = [file] {
    Touch(file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + file);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    const bool ok = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot read " + file);
    benchmark::DoNotOptimize(bytes.data());
  };
  return pair;
}

}  // namespace

int main(int argc, char** argv) {
  kelbench::Comparisons table("Ratios, ours / peer");
  table.Add("Settings store read, 100,000 values / QSettings INI", "<= 1.0", StoreRead);
  table.Add("Settings store read, 100,000 values / read(2)", "report", StoreReadAgainstBytes);
  const int status = table.Main(argc, argv);
  std::remove((BenchDir() + "/registry/HKCU.reg").c_str());
  ::rmdir((BenchDir() + "/registry").c_str());
  std::remove((BenchDir() + "/values.ini").c_str());
  ::rmdir(BenchDir().c_str());
  return status;
}
