// A host that loads the data-source modules as a manager does (dlopen, DS_Entry) and plays both the
// application and the manager: it links the stand-in manager library, so the modules find it loaded.
#include <dlfcn.h>

#include <cstdio>
#include <set>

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

}  // namespace
