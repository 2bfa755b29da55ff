// A host that loads the data-source modules as a manager does (dlopen, DS_Entry) and plays both the
// application and the manager: it links the stand-in manager library, so the modules find it loaded.
#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <vector>

#include "twain/fakedsm/fakedsm.h"
#include "twain/twain_test_util.h"

namespace {

struct Module {
  explicit Module(const char* path, int flags = RTLD_NOW | RTLD_LOCAL) : Handle(dlopen(path, flags)) {
    if (Handle) Entry = reinterpret_cast<DSENTRYPROC>(dlsym(Handle, "DS_Entry"));
  }
  ~Module() {
    if (Handle) dlclose(Handle);
  }
  void* Handle;
  DSENTRYPROC Entry = nullptr;
};

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto space = s.find_last_of(' ');
    if (space != std::string::npos) names.insert(s.substr(space + 1));
  }
  pclose(p);
  return names;
}

TEST(ProductModule, ExportsOnlyTheEntryPoint) {
  if (system("nm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not installed";
  EXPECT_EQ(DefinedDynamicSymbols(BRISVANE_DS), std::set<std::string>{"DS_Entry"});
}

TEST(ProductModule, AnswersInStateThreeAndStaysLoaded) {
  twtest::TestHome();
  {
    Module ds(BRISVANE_DS);
    ASSERT_NE(ds.Handle, nullptr) << dlerror();
    ASSERT_NE(ds.Entry, nullptr);
    TW_IDENTITY id{};
    ASSERT_EQ(ds.Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_EQ(+id.Id, 0u);
    EXPECT_EQ(id.ProtocolMajor, 1);
    EXPECT_EQ(id.ProtocolMinor, 8);
    EXPECT_EQ(+id.SupportedGroups, 3u);
    EXPECT_STREQ(id.ProductName, "Brisvane");
    TW_IDENTITY app = twtest::MakeIdentity(3, "Host");
    TW_STATUS status{};
    EXPECT_EQ(ds.Entry(&app, DG_AUDIO, 0x0201, MSG_GET, &status), TWRC_FAILURE);
    ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    EXPECT_EQ(status.ConditionCode, TWCC_BADPROTOCOL);
    TW_EVENT event{reinterpret_cast<void*>(0x10), 0xFFFF};
    EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
    EXPECT_EQ(event.TWMessage, MSG_NULL);
  }
  // Never unloaded: code the host may still run must stay.
  void* again = dlopen(BRISVANE_DS, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  if (again) dlclose(again);
}

// The whole road with the window double: open, negotiate, enable without interface, the notification through
// the manager, end of transfer, disable, close; then the module is closed and opened again as a manager does.
TEST(TestModule, FullCycleAcrossUnloadAndReload) {
  twtest::TestHome();
  FakeDsm_Reset();
  TW_IDENTITY app = twtest::MakeIdentity(7, "Host Application");
  TW_IDENTITY assigned{};
  {
    Module ds(TEST_DS);
    ASSERT_NE(ds.Handle, nullptr) << dlerror();
    auto world = reinterpret_cast<FakeWorld* (*)()>(dlsym(ds.Handle, "BrisvaneTest_World"))();
    ASSERT_EQ(ds.Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &assigned), TWRC_SUCCESS);
    assigned.Id = 0x51;
    ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned), TWRC_SUCCESS);

    // TW_CAPABILITY as the application lays it out: Cap, ConType, then an 8-byte handle at offset 4.
    uint8_t capability[12] = {0x01, 0x00, 0xFF, 0xFF};
    ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, capability), TWRC_SUCCESS);
    EXPECT_EQ(capability[2] | capability[3] << 8, TWON_ONEVALUE);
    void* handle;
    std::memcpy(&handle, capability + 4, sizeof handle);
    ASSERT_NE(handle, nullptr);
    const uint8_t expected[8] = {TWTY_INT16, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(handle, expected, sizeof expected), 0);
    free(handle);

    TW_USERINTERFACE ui{0, 0, nullptr};
    ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    TW_EVENT event{nullptr, 0};
    EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
    ASSERT_EQ(FakeDsm_Count(), 1);
    const FakeDsmCall c = FakeDsm_Get(0);
    EXPECT_EQ(c.MSG, MSG_XFERREADY);
    EXPECT_EQ(c.OriginId, 0x51u);
    EXPECT_EQ(c.DestId, 7u);
    EXPECT_STREQ(c.DestProduct, "Host Application");

    TW_PENDINGXFERS pending{};
    EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &assigned), TWRC_SUCCESS);
    ds.Entry(&app, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);  // the window's deferred deletion
    EXPECT_EQ(world->Alive, 0);
    EXPECT_EQ(world->Created, 1);
  }
  // Closed by the manager, then opened again: the same source object answers.
  Module ds(TEST_DS);
  ASSERT_NE(ds.Handle, nullptr);
  TW_IDENTITY id{};
  ASSERT_EQ(ds.Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  EXPECT_EQ(+id.Id, 0x51u);
  TW_IDENTITY other = twtest::MakeIdentity(8, "Second Host");
  EXPECT_EQ(ds.Entry(&other, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
  EXPECT_EQ(ds.Entry(&other, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id), TWRC_SUCCESS);
}

// The transfers as a C application lays out their records: the native handle is a full pointer the host frees,
// and the memory record keeps its 8-byte buffer pointer at byte 34 of 42.
TEST(TestModule, TransfersThroughTheRawRecords) {
  twtest::TestHome();
  FakeDsm_Reset();
  Module ds(TEST_DS);
  ASSERT_NE(ds.Handle, nullptr) << dlerror();
  auto world = reinterpret_cast<FakeWorld* (*)()>(dlsym(ds.Handle, "BrisvaneTest_World"))();
  TW_IDENTITY app = twtest::MakeIdentity(9, "Raw Host");
  TW_IDENTITY id{};
  ASSERT_EQ(ds.Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
  TkelImage& image = *world->Last->Image;  // 640 x 480, 8 bits
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) image.GetScanLine(y)[x] = static_cast<uint8_t>(x ^ y);
  TW_USERINTERFACE ui{0, 0, nullptr};
  ASSERT_EQ(ds.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  ASSERT_GE(FakeDsm_Count(), 1);
  EXPECT_EQ(FakeDsm_Get(FakeDsm_Count() - 1).MSG, MSG_XFERREADY);

  alignas(8) uint8_t slot[16];
  std::memset(slot, 0xEE, sizeof slot);
  ASSERT_EQ(ds.Entry(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, slot), TWRC_XFERDONE);
  EXPECT_EQ(slot[8], 0xEE) << "exactly one pointer written";
  void* handle;
  std::memcpy(&handle, slot, sizeof handle);
  ASSERT_NE(handle, nullptr);
  const uint8_t* dib = static_cast<const uint8_t*>(handle);
  EXPECT_EQ(dib[0], 40);
  EXPECT_EQ(dib[40 + 1024 + 479 * 640 + 5], 5);  // picture row 0 is the last row of the block
  free(handle);

  std::vector<uint8_t> buffer(640 * 480);
  uint8_t record[42] = {};
  const uint32_t flags = TWMF_APPOWNS | TWMF_POINTER, length = static_cast<uint32_t>(buffer.size());
  void* mem = buffer.data();
  std::memcpy(record + 26, &flags, 4);
  std::memcpy(record + 30, &length, 4);
  std::memcpy(record + 34, &mem, 8);
  ASSERT_EQ(ds.Entry(&app, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, record), TWRC_XFERDONE);
  uint32_t rows, written;
  std::memcpy(&rows, record + 10, 4);
  std::memcpy(&written, record + 22, 4);
  EXPECT_EQ(rows, 480u);
  EXPECT_EQ(written, 640u * 480);
  EXPECT_EQ(buffer[3 * 640 + 9], 3 ^ 9);
  void* back;
  std::memcpy(&back, record + 34, 8);
  EXPECT_EQ(back, mem);

  TW_PENDINGXFERS pending{};
  EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(ds.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id), TWRC_SUCCESS);
}

}  // namespace
