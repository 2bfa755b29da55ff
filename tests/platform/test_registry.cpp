#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Each test gets its own store folder, made by the first write (so its creation is tested too).
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "kelreg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    top_ = base;
    UseDir(top_ / "store");
    TakeRegistryNotices();  // what earlier tests of this process left
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(top_ / "store", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(top_, ignored);
  }
  void UseDir(const fs::path& dir) {
    dir_ = dir;
    ::setenv("KELBROOK_REGISTRY_DIR", dir.c_str(), 1);
  }
  fs::path top_, dir_;
};

TEST_F(Registry, ValueFormats) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Lumora\\", true));

  struct Written {
    int32_t value;
    const char* text;
  } integers[] = {
      {static_cast<int32_t>(0x8009FFFFu), "-2146828289"},  // channel ids are stored signed
      {0, "0"}, {42, "42"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
  };
  for (const Written& c : integers) {
    reg.WriteInteger("", "Channel", c.value);
    EXPECT_EQ(reg.ReadString("", "Channel", "?"), c.text);
    EXPECT_EQ(reg.ReadInteger("", "Channel", 7), c.value);
  }
  reg.WriteBool("AOI", "LoE", true);
  EXPECT_EQ(reg.ReadString("AOI", "LoE", "?"), "1");
  reg.WriteBool("AOI", "LoE", false);
  EXPECT_EQ(reg.ReadString("AOI", "LoE", "?"), "0");

  struct Stored {
    const char* text;
    int32_t asInteger;  // read with default 7
    int asBool;         // -1: the default (both defaults are tried)
  } stored[] = {
      {"-2146828289", -2146828289, 1},
      {"0", 0, 0},
      {"2", 2, 1},    // any number other than 0 is true
      {"-1", -1, 1},
      {"+5", 5, 1},
      {"abc", 7, -1},  // not a number: the default
      {"", 7, -1},
      {"12abc", 7, -1},
      {" 5", 7, -1},
      {"0x10", 7, -1},          // decimal only
      {"2147483648", 7, -1},    // outside 32 bits
      {"-2147483649", 7, -1},
  };
  for (const Stored& c : stored) {
    SCOPED_TRACE(c.text);
    reg.WriteString("Trig", "Mode", c.text);
    EXPECT_EQ(reg.ReadInteger("Trig", "Mode", 7), c.asInteger);
    EXPECT_EQ(reg.ReadBool("Trig", "Mode", false), c.asBool == -1 ? false : c.asBool == 1);
    EXPECT_EQ(reg.ReadBool("Trig", "Mode", true), c.asBool == -1 ? true : c.asBool == 1);
  }
  // Absent values and absent sections give the defaults.
  EXPECT_EQ(reg.ReadInteger("Trig", "Missing", -3), -3);
  EXPECT_EQ(reg.ReadInteger("NoSuchSection", "Mode", 9), 9);
  EXPECT_TRUE(reg.ReadBool("Trig", "Missing", true));
  EXPECT_EQ(reg.ReadString("Trig", "Missing", "dflt"), "dflt");
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\kelImaging\\Compress\\", true));
  reg.WriteInteger("Trig", "NextMode", 5);
  reg.WriteInteger("TRIG", "nextmode", 6);  // same value, other spelling
  EXPECT_EQ(reg.ReadInteger("trig", "NEXTMODE", 0), 6);
  EXPECT_EQ(reg.ReadSection("trig"), std::vector<std::string>{"NextMode"});
  EXPECT_EQ(reg.ReadSections(), std::vector<std::string>{"Trig"});

  TRegIniFile other(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(other.OpenKey("software\\KELBROOK\\kelimaging\\compress", false));
  EXPECT_EQ(other.ReadInteger("Trig", "NextMode", 0), 6);
}

TEST_F(Registry, OpenKeyWithAndWithoutCreation) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", false));
  EXPECT_FALSE(reg.HasOpenKey());
  EXPECT_FALSE(reg.LastError().empty());
  EXPECT_FALSE(fs::exists(dir_)) << "a failed open must not write";
  EXPECT_TRUE(reg.StoreUsable()) << "a missing store is a new one";

  // Separators are tolerated in any number at either end and in the middle.
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\\\Lumora\\0\\1\\", true));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Kelbrook\\Lumora\\0\\1");
  EXPECT_TRUE(reg.KeyExists("SOFTWARE\\Kelbrook\\Lumora\\0\\1"));
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\Kelbrook\\Lumora\\0\\"));
  EXPECT_FALSE(reg.KeyExists("\\SOFTWARE\\Kelbrook\\Lumora\\0\\2"));

  // An empty key is kept on disk, and the root keys are separate stores.
  TRegIniFile again(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(again.OpenKey("\\SOFTWARE\\Kelbrook\\Lumora\\0\\1", false));
  TRegIniFile classes(HKEY_CLASSES_ROOT);
  EXPECT_FALSE(classes.OpenKey("\\SOFTWARE\\Kelbrook\\Lumora", false));

  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "HKLM.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, SectionsAreSubkeysOfTheOpenKey) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Brisvane\\", true));
  reg.WriteInteger("", "Bayer", 3);          // the key itself
  reg.WriteInteger("window", "left", 10);
  reg.WriteInteger("window", "top", 20);
  reg.WriteString("0\\", "BoardName", "X");  // a section may be a path
  reg.WriteBool("0\\1\\Trig", "Ctrl", true);

  EXPECT_EQ(reg.ReadSection(""), std::vector<std::string>{"Bayer"});
  EXPECT_EQ(reg.ReadSection("window"), (std::vector<std::string>{"left", "top"}));
  EXPECT_EQ(reg.ReadSections(), (std::vector<std::string>{"window", "0"}));
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\Kelbrook\\Brisvane\\0\\1\\Trig"));
  EXPECT_TRUE(reg.ValueExists("window", "TOP"));
  EXPECT_FALSE(reg.ValueExists("window", "width"));

  reg.DeleteKey("window", "top");
  EXPECT_FALSE(reg.ValueExists("window", "top"));
  reg.DeleteKey("window", "top");  // already gone: nothing happens
  reg.EraseSection("0");
  EXPECT_FALSE(reg.KeyExists("\\SOFTWARE\\Kelbrook\\Brisvane\\0"));
  EXPECT_EQ(reg.ReadSections(), std::vector<std::string>{"window"});
  EXPECT_THROW(reg.EraseSection(""), ERegistryException);

  // With no key open the root key is used; its default value has the empty name.
  TRegIniFile classes(HKEY_CLASSES_ROOT);
  classes.WriteString("\\.html", "", "htmlfile");
  ASSERT_TRUE(classes.OpenKey("\\.html", false));
  EXPECT_EQ(classes.ReadString("", "", "?"), "htmlfile");
  classes.CloseKey();
  EXPECT_EQ(classes.ReadSections(), std::vector<std::string>{".html"});
}

TEST_F(Registry, AnyTextRoundTripsThroughTheFile) {
  const std::string texts[] = {
      "",
      "C:\\Cams\\jai.cam",
      "ends with a backslash\\",
      "quote \" and \"=\" inside",
      "line one\r\nline two\nthree\r",
      "tab\there",
      "nul\0byte\x01\x1f\x7f"s,
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93",  // UTF-8
      "[looks like a key]",
  };
  {
    TRegIniFile reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("\\Text", true));
    for (size_t i = 0; i < std::size(texts); ++i) {
      reg.WriteString("", "v" + std::to_string(i), texts[i]);
      reg.WriteString("names", texts[i], std::to_string(i));  // the same texts as value names
    }
  }
  // A copy in a fresh folder is read from its file, not from what this process remembers.
  fs::copy(dir_, top_ / "copy");
  UseDir(top_ / "copy");
  TRegIniFile reg(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("\\Text", false));
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reg.ReadString("", "v" + std::to_string(i), "?"), texts[i]);
    EXPECT_EQ(reg.ReadString("names", texts[i], "?"), std::to_string(i));
  }
  // header, two key lines, two sections' worth of one-line values: no raw line break leaked
  std::string file = Slurp(dir_ / "HKCU.reg");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + 3 + 2 * std::ssize(texts));
}

// Two processes write different values of one store at the same time; every value must survive, and a
// reader sees the other process's changes.
TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 120;
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  reg.WriteString("\\SOFTWARE\\Kelbrook", "Shared", "before");
  ASSERT_EQ(reg.ReadString("\\SOFTWARE\\Kelbrook", "Shared", "?"), "before");

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      ::close(gate[1]);
      char c;
      if (::read(gate[0], &c, 1) != 0) ::_exit(3);  // wait until the parent opens the gate
      try {
        TRegIniFile writer(HKEY_LOCAL_MACHINE), common(HKEY_LOCAL_MACHINE);
        if (!writer.OpenKey(k == 0 ? "\\SOFTWARE\\Kelbrook\\Lumora" : "\\SOFTWARE\\Kelbrook\\Brisvane", true) ||
            !common.OpenKey("\\SOFTWARE\\Kelbrook", false))
          ::_exit(2);
        for (int i = 0; i < kWrites; ++i) {
          writer.WriteInteger("0\\" + std::to_string(i % 4), "V" + std::to_string(i), k * 100000 + i);
          common.WriteInteger("Common", "P" + std::to_string(k), i);  // one key both processes change
        }
        if (k == 0) common.WriteString("", "Shared", "after");
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both children start now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  EXPECT_EQ(reg.ReadString("\\SOFTWARE\\Kelbrook", "Shared", "?"), "after");
  EXPECT_EQ(reg.ReadInteger("\\SOFTWARE\\Kelbrook\\Common", "P0", -1), kWrites - 1);
  EXPECT_EQ(reg.ReadInteger("\\SOFTWARE\\Kelbrook\\Common", "P1", -1), kWrites - 1);
  int lost = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(reg.OpenKey(k == 0 ? "\\SOFTWARE\\Kelbrook\\Lumora" : "\\SOFTWARE\\Kelbrook\\Brisvane", false));
    for (int i = 0; i < kWrites; ++i)
      lost += reg.ReadInteger("0\\" + std::to_string(i % 4), "V" + std::to_string(i), -1) != k * 100000 + i;
  }
  EXPECT_EQ(lost, 0);
}

// A write killed before its rename leaves its temporary file; the next write of that store, holding the lock
// every writer holds while its temporary file exists, removes it, and nothing else.
TEST_F(Registry, AWriteRemovesWhatKilledWritesLeft) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  reg.WriteString("\\SOFTWARE\\Kelbrook", "First", "1");
  const char* const left = "HKLM.reg.tmp-4194301";
  const char* const kept[] = {"HKLM.reg.tmp-notes", "HKLM.reg.tmp-", "HKCU.reg.tmp-4194301"};
  for (const char* name : {left, kept[0], kept[1], kept[2]}) std::ofstream(dir_ / name) << "KELBROOK-REGISTRY 1\n";
  reg.WriteString("\\SOFTWARE\\Kelbrook", "Second", "2");
  EXPECT_FALSE(fs::exists(dir_ / left));
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(reg.ReadString("\\SOFTWARE\\Kelbrook", "First", ""), "1");
  EXPECT_EQ(reg.ReadString("\\SOFTWARE\\Kelbrook", "Second", ""), "2");
}

TEST_F(Registry, DamagedStoreReadsAsDefaultsAndIsKeptAside) {
  const std::string damaged[] = {
      "not a registry at all\n",
      "KELBROOK-REGISTRY 1\n[A]\n\"v\"=\"1\"",        // cut off: the last line is unfinished
      "KELBROOK-REGISTRY 1\n\"v\"=\"1\"\n",            // a value before any key
      "KELBROOK-REGISTRY 1\n[A]\n\"v\"=\"\\q\"\n",     // unknown escape
      "KELBROOK-REGISTRY 1\n[A\\\\B]\n",               // empty key name
      "KELBROOK-REGISTRY 1\n[A]\n\"v\"=\"1\0\"\n"s,      // a raw control byte
  };
  int round = 0;
  for (const std::string& text : damaged) {
    SCOPED_TRACE(round);
    UseDir(top_ / ("d" + std::to_string(round++)));
    fs::create_directories(dir_);
    Spit(dir_ / "HKLM.reg", text);

    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.KeyExists("A"));
    EXPECT_EQ(reg.ReadInteger("A", "v", 42), 42);
    EXPECT_FALSE(reg.StoreUsable());
    EXPECT_EQ(Slurp(dir_ / "HKLM.reg"), text) << "reading must leave the store alone";

    reg.WriteInteger("B", "w", 5);
    EXPECT_TRUE(reg.StoreUsable());
    EXPECT_EQ(reg.ReadInteger("B", "w", 0), 5);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().rfind("HKLM.reg.corrupt-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Slurp(aside[0]), text);
    EXPECT_FALSE(reg.KeyExists("A"));

    // The user is told once where the old store went.
    std::vector<std::string> notices = TakeRegistryNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(aside[0].string()), std::string::npos) << notices[0];
    reg.WriteInteger("B", "w", 6);
    EXPECT_TRUE(TakeRegistryNotices().empty());
  }
}

// Permissions do not bind the superuser: it reads and writes as an ordinary user while this lives
// (the file-system identity only, so that it can take its own back).
class AsOrdinaryUser {
 public:
  static constexpr uid_t kUser = 65534;
  AsOrdinaryUser() : superuser_(::geteuid() == 0) {
    if (superuser_) ::setfsuid(kUser);
  }
  ~AsOrdinaryUser() {
    if (superuser_) ::setfsuid(0);
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  bool superuser_;
};

// A store that cannot be read may be intact: it reads as defaults, is reported once, and is never
// renamed or replaced, though its folder would allow both.
TEST_F(Registry, UnreadableStoreIsReportedAndLeftAlone) {
  const std::string valid = "KELBROOK-REGISTRY 1\n[A]\n\"v\"=\"1\"\n";
  struct Case {
    const char* what;
    void (*make)(const fs::path& store, const std::string& valid);
    const char* reason;
  } cases[] = {
      {"no read permission",
       [](const fs::path& store, const std::string& text) {
         Spit(store, text);
         fs::permissions(store, fs::perms::none);
       },
       "Permission denied"},
      {"a folder in its place", [](const fs::path& store, const std::string&) { fs::create_directory(store); },
       "not a file"},
      {"a pipe in its place",  // must not hang either
       [](const fs::path& store, const std::string&) { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
       "not a file"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseDir(top_ / ("u" + std::to_string(round++)));
    fs::create_directories(dir_);
    const fs::path store = dir_ / "HKLM.reg";
    c.make(store, valid);
    if (::geteuid() == 0) {  // the folder is the ordinary user's, so renaming and writing would succeed
      fs::permissions(top_, fs::perms(0755));
      ASSERT_EQ(::chown(dir_.c_str(), AsOrdinaryUser::kUser, AsOrdinaryUser::kUser), 0);
      ASSERT_EQ(::lchown(store.c_str(), AsOrdinaryUser::kUser, AsOrdinaryUser::kUser), 0);
    }
    const auto entriesBefore = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    const fs::file_status statusBefore = fs::symlink_status(store);
    {
      AsOrdinaryUser user;
      TRegIniFile reg(HKEY_LOCAL_MACHINE);
      EXPECT_EQ(reg.ReadInteger("A", "v", 42), 42);
      EXPECT_FALSE(reg.KeyExists("A"));
      EXPECT_FALSE(reg.StoreUsable());
      EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Lumora", true));
      EXPECT_NE(reg.LastError().find(store.string()), std::string::npos) << reg.LastError();
      EXPECT_THROW(reg.WriteInteger("B", "w", 5), ERegistryException);
      EXPECT_THROW(reg.WriteString("", "x", "y"), ERegistryException);
    }
    std::vector<std::string> notices = TakeRegistryNotices();
    ASSERT_EQ(notices.size(), 1u) << "told once, however often it was used";
    EXPECT_NE(notices[0].find(store.string()), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(c.reason), std::string::npos) << notices[0];

    // Nothing renamed or added beside it but the lock file, nothing written into it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"HKLM.reg", "HKLM.reg.lock"})) << entriesBefore;
    EXPECT_EQ(fs::symlink_status(store).type(), statusBefore.type());
    if (fs::is_regular_file(store)) {
      fs::permissions(store, fs::perms::owner_read);
      EXPECT_EQ(Slurp(store), valid);

      // Readable again: its settings are back and it takes changes.
      TRegIniFile reg(HKEY_LOCAL_MACHINE);
      EXPECT_EQ(reg.ReadInteger("A", "v", 42), 1);
      fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
      reg.WriteInteger("B", "w", 5);
      EXPECT_EQ(reg.ReadInteger("B", "w", 0), 5);
      EXPECT_TRUE(TakeRegistryNotices().empty());
    }
  }
}

// Names are found through indexes: many values and subkeys in one key, changed, deleted and spelt in other
// cases in a random order, read back as a plain list model says, from this process and from the file.
TEST_F(Registry, ManyNamesInOneKeyMatchAPlainModel) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  Values values;                     // in the order first written, with the first spelling
  std::vector<std::string> subkeys;  // likewise
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  std::mt19937 rng(7);
  auto spelling = [&](std::string name) {
    for (char& ch : name)
      if (rng() % 2) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
  };

  TRegIniFile reg(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("\\Many", true));
  for (int step = 0; step < 400; ++step) {
    const std::string name = spelling((rng() % 2 ? "value" : "v") + std::to_string(rng() % 40));
    switch (rng() % 6) {
      case 0: case 1: case 2: {
        const std::string data = std::to_string(step);
        reg.WriteString("", name, data);
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return same(v.first, name); });
        if (it != values.end()) it->second = data;
        else values.emplace_back(name, data);
        break;
      }
      case 3: {
        reg.DeleteKey("", name);
        std::erase_if(values, [&](const auto& v) { return same(v.first, name); });
        break;
      }
      case 4: {
        reg.WriteString(name, "x", "1");
        if (std::none_of(subkeys.begin(), subkeys.end(), [&](const std::string& k) { return same(k, name); }))
          subkeys.push_back(name);
        break;
      }
      default: {
        reg.EraseSection(name);
        std::erase_if(subkeys, [&](const std::string& k) { return same(k, name); });
      }
    }
  }
  ASSERT_FALSE(values.empty());
  ASSERT_FALSE(subkeys.empty());

  auto check = [&](const TRegIniFile& r) {
    std::vector<std::string> names;
    for (const auto& [name, data] : values) {
      names.push_back(name);
      EXPECT_EQ(r.ReadString("", spelling(name), "?"), data) << name;
    }
    EXPECT_EQ(r.ReadSection(""), names);
    EXPECT_EQ(r.ReadSections(), subkeys);
    for (const std::string& key : subkeys) EXPECT_EQ(r.ReadString(spelling(key), "X", "?"), "1") << key;
  };
  check(reg);
  fs::copy(dir_, top_ / "copy");
  UseDir(top_ / "copy");
  TRegIniFile fresh(HKEY_CURRENT_USER);
  ASSERT_TRUE(fresh.OpenKey("\\MANY", false));
  check(fresh);

  // A store written by hand may repeat a key or a value in another spelling: one key, one value, the
  // first spelling and the last data.
  Spit(dir_ / "HKLM.reg", "KELBROOK-REGISTRY 1\n[A]\n\"v\"=\"1\"\n[a]\n\"V\"=\"2\"\n\"w\"=\"3\"\n");
  TRegIniFile repeated(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(repeated.ReadSections(), std::vector<std::string>{"A"});
  EXPECT_EQ(repeated.ReadSection("a"), (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(repeated.ReadString("A", "v", "?"), "2");
}

TEST_F(Registry, WriteFailuresRaise) {
  // The folder cannot be made: its parent is a file.
  Spit(top_ / "file", "x");
  UseDir(top_ / "file" / "store");
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  try {
    reg.WriteInteger("S", "v", 1);
    ADD_FAILURE() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_NE(e.Message().find((top_ / "file").string()), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Lumora", true));
  EXPECT_FALSE(reg.LastError().empty());
  EXPECT_EQ(reg.ReadInteger("S", "v", 8), 8);

  // A read-only folder with a store in it: writes raise, the store stays as it was. Permissions do not
  // bind the superuser, who tries as an ordinary user in a child process instead.
  UseDir(top_ / "store");
  reg.WriteInteger("S", "v", 1);
  std::string before = Slurp(dir_ / "HKLM.reg");
  const bool superuser = ::geteuid() == 0;
  if (superuser) {
    fs::permissions(top_, fs::perms(0755));
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ / "HKLM.reg", fs::perms(0644));       // readable, so not taken for damaged
    fs::permissions(dir_ / "HKLM.reg.lock", fs::perms(0666));  // so that the write gets as far as the store
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (superuser && ::setuid(65534) != 0) ::_exit(8);
    int failures = 0;
    try {
      reg.WriteInteger("S", "v", 2);
      failures |= 1;
    } catch (const ERegistryException&) {
    }
    try {
      reg.WriteString("T", "w", "x");
      failures |= 2;
    } catch (const ERegistryException&) {
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Slurp(dir_ / "HKLM.reg"), before);
  EXPECT_EQ(reg.ReadInteger("S", "v", 0), 1);
}

}  // namespace
