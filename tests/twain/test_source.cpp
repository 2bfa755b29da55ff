// The data-source object through its entry point: the triplet table in every state, identity, opening and
// closing with the window double, the entry's turn-aways, and the control triplets' edge cases.
#include <sys/stat.h>

#include <tuple>

#include "twain/twain_test_util.h"
#include "twain/uTwnDlgHandle.h"

namespace {

using twtest::SourceFixture;

// ---- the triplet table ---------------------------------------------------------------------------------------

struct Expect {
  // Return code the triplet must give; compared against the entry's result.
  TW_UINT16 Rc;
  TW_UINT16 Cc;
  int State;  // TWAIN state afterwards; 0: unchanged
};
// Table cells use these short names. Only To() sets a new state; the other cells expect the state
// to stay as it was reached.
constexpr Expect OK{TWRC_SUCCESS, TWCC_SUCCESS, 0};
constexpr Expect SEQ{TWRC_FAILURE, TWCC_SEQERROR, 0};
constexpr Expect BP{TWRC_FAILURE, TWCC_BADPROTOCOL, 0};
constexpr Expect CU{TWRC_FAILURE, TWCC_CAPUNSUPPORTED, 0};
constexpr Expect BC{TWRC_FAILURE, TWCC_BADCAP, 0};
// 0xFFFF is never a real return code here, so TableCells can drop a cell by looking at Rc alone.
constexpr Expect SKIP{0xFFFF, 0, 0};  // answered by the image operation itself, not by the table
// A success that moves the source, e.g. To(4) after OPENDS in state 3 means the test expects
// Source->State of 400.
constexpr Expect To(int state) { return Expect{TWRC_SUCCESS, TWCC_SUCCESS, state}; }

// One triplet and its expected answer in each of the four states the fixture can reach.
struct Row {
  const char* Name;
  TW_UINT32 DG;
  TW_UINT16 DAT;
  TW_UINT16 MSG;
  Expect InState[4];  // states 3, 4, 5, 6
};

// Each row yields up to four test cases. Rows marked "(state before MSG)" expect a sequence error
// in state 3 even for a message the source refuses elsewhere, so the state check comes first.
// "(MSG before state)" expects bad protocol in every state, so the message check comes first.
const Row kTable[] = {
    {"IDENTITY GET", DG_CONTROL, DAT_IDENTITY, MSG_GET, {OK, OK, OK, OK}},
    {"IDENTITY OPENDS", DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, {To(4), SEQ, SEQ, SEQ}},
    {"IDENTITY CLOSEDS", DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, {SEQ, To(3), To(3), To(3)}},
    {"IDENTITY SET", DG_CONTROL, DAT_IDENTITY, MSG_SET, {BP, BP, BP, BP}},
    {"PENDINGXFERS GET", DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, {SEQ, OK, OK, OK}},
    {"PENDINGXFERS ENDXFER", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, {SEQ, SEQ, SEQ, To(5)}},
    {"PENDINGXFERS RESET", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, {SEQ, SEQ, SEQ, To(5)}},
    {"PENDINGXFERS SET", DG_CONTROL, DAT_PENDINGXFERS, MSG_SET, {BP, BP, BP, BP}},
    {"SETUPMEMXFER GET", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, {SEQ, OK, OK, OK}},
    {"SETUPMEMXFER SET (state before MSG)", DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, {SEQ, BP, BP, BP}},
    {"SETUPFILEXFER GET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, {SEQ, OK, OK, OK}},
    {"SETUPFILEXFER GETCURRENT", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, {SEQ, OK, OK, OK}},
    {"SETUPFILEXFER GETDEFAULT", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, {SEQ, OK, OK, OK}},
    {"SETUPFILEXFER RESET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, {SEQ, BP, BP, BP}},
    {"STATUS GET", DG_CONTROL, DAT_STATUS, MSG_GET, {OK, OK, OK, OK}},
    {"STATUS SET", DG_CONTROL, DAT_STATUS, MSG_SET, {BP, BP, BP, BP}},
    // Zeroed data asks for no user interface: the snap's notification arrives inside the call.
    {"USERINTERFACE ENABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, {SEQ, To(6), SEQ, SEQ}},
    {"USERINTERFACE DISABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, {SEQ, SEQ, To(4), To(4)}},
    {"USERINTERFACE GET (MSG before state)", DG_CONTROL, DAT_USERINTERFACE, MSG_GET, {BP, BP, BP, BP}},
    {"XFERGROUP GET", DG_CONTROL, DAT_XFERGROUP, MSG_GET, {SEQ, OK, OK, OK}},
    {"XFERGROUP GETCURRENT", DG_CONTROL, DAT_XFERGROUP, MSG_GETCURRENT, {SEQ, OK, OK, OK}},
    {"XFERGROUP GETDEFAULT", DG_CONTROL, DAT_XFERGROUP, MSG_GETDEFAULT, {SEQ, OK, OK, OK}},
    {"XFERGROUP RESET", DG_CONTROL, DAT_XFERGROUP, MSG_RESET, {SEQ, OK, OK, OK}},
    {"XFERGROUP SET", DG_CONTROL, DAT_XFERGROUP, MSG_SET, {SEQ, OK, OK, OK}},
    {"XFERGROUP QUERYSUPPORT", DG_CONTROL, DAT_XFERGROUP, MSG_QUERYSUPPORT, {SEQ, BP, BP, BP}},
    {"DEVICEEVENT GET (queue empty)", DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, {SEQ, SEQ, SEQ, SEQ}},
    {"DEVICEEVENT SET", DG_CONTROL, DAT_DEVICEEVENT, MSG_SET, {SEQ, SEQ, SEQ, SEQ}},
    {"CAPABILITY GET of no capability", DG_CONTROL, DAT_CAPABILITY, MSG_GET, {CU, CU, CU, CU}},
    {"CAPABILITY SET of no capability", DG_CONTROL, DAT_CAPABILITY, MSG_SET, {CU, CU, SEQ, SEQ}},
    {"CAPABILITY RESET of no capability", DG_CONTROL, DAT_CAPABILITY, MSG_RESET, {BC, BC, BC, BC}},
    {"CAPABILITY QUERYSUPPORT of no capability", DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, {BC, BC, BC, BC}},
    {"CAPABILITY unknown MSG", DG_CONTROL, DAT_CAPABILITY, 0x42, {BP, BP, BP, BP}},
    {"NULL", DG_CONTROL, DAT_NULL, MSG_GET, {BP, BP, BP, BP}},
    {"EVENT", DG_CONTROL, DAT_EVENT, MSG_GET, {BP, BP, BP, BP}},
    {"PARENT", DG_CONTROL, DAT_PARENT, MSG_GET, {BP, BP, BP, BP}},
    {"TWUNKIDENTITY", DG_CONTROL, DAT_TWUNKIDENTITY, MSG_GET, {BP, BP, BP, BP}},
    {"CUSTOMDSDATA", DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, {BP, BP, BP, BP}},
    {"DAT 14", DG_CONTROL, 14, MSG_GET, {BP, BP, BP, BP}},
    {"SETUPFILEXFER2", DG_CONTROL, DAT_SETUPFILEXFER2, MSG_GET, {BP, BP, BP, BP}},
    {"IMAGEINFO GET", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {SEQ, SEQ, SEQ, SKIP}},
    {"IMAGEINFO SET (state before MSG)", DG_IMAGE, DAT_IMAGEINFO, MSG_SET, {SEQ, SEQ, SEQ, BP}},
    {"IMAGENATIVEXFER GET", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {SEQ, SEQ, SEQ, SKIP}},
    {"IMAGENATIVEXFER SET (state before MSG)", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_SET, {SEQ, SEQ, SEQ, BP}},
    {"PALETTE8 GETCURRENT", DG_IMAGE, DAT_PALETTE8, MSG_GETCURRENT, {SEQ, BP, BP, BP}},
    {"PALETTE8 SET", DG_IMAGE, DAT_PALETTE8, MSG_SET, {SEQ, OK, OK, OK}},
    {"PALETTE8 RESET", DG_IMAGE, DAT_PALETTE8, MSG_RESET, {SEQ, OK, OK, OK}},
    {"IMAGELAYOUT QUERYSUPPORT", DG_IMAGE, DAT_IMAGELAYOUT, MSG_QUERYSUPPORT, {BP, BP, BP, BP}},
    {"IMAGEMEMXFER SET", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_SET, {BP, BP, BP, BP}},
    {"IMAGEFILEXFER SET", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_SET, {BP, BP, BP, BP}},
    {"CIECOLOR", DG_IMAGE, DAT_CIECOLOR, MSG_GET, {BP, BP, BP, BP}},
    {"GRAYRESPONSE", DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, {BP, BP, BP, BP}},
    {"RGBRESPONSE", DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, {BP, BP, BP, BP}},
    {"JPEGCOMPRESSION", DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_GET, {BP, BP, BP, BP}},
    {"EXTIMAGEINFO", DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, {BP, BP, BP, BP}},
    {"image DAT 0x10C", DG_IMAGE, 0x010C, MSG_GET, {BP, BP, BP, BP}},
    {"CAPABILITY in the image group", DG_IMAGE, DAT_CAPABILITY, MSG_GET, {BP, BP, BP, BP}},
};

// The cells the table decides: a state-6 cell of an image operation is answered by that operation.
std::vector<std::pair<size_t, int>> TableCells() {
  // Collects (row index, state) pairs. The table has 56 rows, so 224 cells. Two are SKIP
  // (IMAGEINFO GET and IMAGENATIVEXFER GET in state 6), which leaves 222 parameterised cases.
  std::vector<std::pair<size_t, int>> cells;
  for (size_t row = 0; row < std::size(kTable); ++row)
    for (int state = 3; state <= 6; ++state)
      if (kTable[row].InState[state - 3].Rc != SKIP.Rc) cells.emplace_back(row, state);
  return cells;
}

// The parameter is the pair produced by TableCells: an index into kTable and a TWAIN state from 3
// to 6.
class TripletTable : public SourceFixture, public ::testing::WithParamInterface<std::pair<size_t, int>> {};

TEST_P(TripletTable, AnswersAsTheTableSays) {
  const Row& row = kTable[GetParam().first];
  const int state = GetParam().second;
  const Expect& expect = row.InState[state - 3];
  ReachState(state);
  // A zeroed 2048-byte buffer aligned to 8 is large enough for any record these triplets read or
  // write. Zeroed user-interface data means no window is shown.
  alignas(8) uint8_t data[2048] = {};
  const TW_UINT16 rc = Call(row.DG, row.DAT, row.MSG, data);
  EXPECT_EQ(rc, expect.Rc) << row.Name << " in state " << state;
  EXPECT_EQ(Source->ConditionCode, expect.Cc) << row.Name << " in state " << state;
  // The source keeps its state multiplied by 100, so an unchanged state 5 must read 500, and To(3)
  // from state 4 must read 300.
  EXPECT_EQ(Source->State, (expect.State ? expect.State : state) * 100) << row.Name << " in state " << state;
}

// Test names may hold only letters, digits and underscores. So "IDENTITY GET" in state 3 becomes
// "IDENTITY_GET_state3". The cast to unsigned char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(EveryStateAndTriplet, TripletTable, ::testing::ValuesIn(TableCells()), [](const auto& info) {
  std::string name = kTable[info.param.first].Name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_state" + std::to_string(info.param.second);
});

// ---- identity, open and close --------------------------------------------------------------------------------

TEST_F(SourceFixture, FreshSourceReportsItsIdentityInStateThree) {
  TW_IDENTITY id;
  // Filling with 0xEE makes any field the source left unwritten show up as a mismatch below.
  std::memset(&id, 0xEE, sizeof id);
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  // Before any opening the source has no assigned Id, so it reports 0.
  EXPECT_EQ(+id.Id, 0u);
  EXPECT_EQ(id.Version.MajorNum, 1);
  EXPECT_EQ(id.Version.MinorNum, 0);
  EXPECT_EQ(id.Version.Language, 2);
  EXPECT_EQ(id.Version.Country, 44);
  EXPECT_STREQ(id.Version.Info, "Version 1.0");
  EXPECT_EQ(id.ProtocolMajor, 1);
  EXPECT_EQ(id.ProtocolMinor, 8);
  EXPECT_EQ(+id.SupportedGroups, 3u);
  EXPECT_STREQ(id.Manufacturer, "Kelbrook");
  EXPECT_STREQ(id.ProductFamily, "Kelbrook, Brisvane");
  EXPECT_STREQ(id.ProductName, "Brisvane");
  // Text fields are zero-padded, not left with the caller's bytes.
  EXPECT_EQ(id.ProductName[33], 0);
  // A GET of the identity must not move the source out of state 3.
  EXPECT_EQ(Source->State, 300);
}

// Checks that opening copies the application's record and the assigned identity instead of keeping
// pointers to them, and that a second opening is refused without making another window.
TEST_F(SourceFixture, OpenCopiesBothIdentitiesAndASecondOpenIsASequenceError) {
  {
    // Records that end with the call, as a manager's temporaries do.
    TW_IDENTITY app = twtest::MakeIdentity(7, "Test Application");
    // The manager hands back the source's own identity with its assigned Id filled in; 0x2A stands
    // for that assignment.
    TW_IDENTITY assigned = Source->Identity;
    assigned.Id = 0x2A;
    ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned, &app), TWRC_SUCCESS);
    // Wiping both records after the call shows that the values checked below were copied during
    // OPENDS.
    std::memset(&app, 0, sizeof app);
    std::memset(&assigned, 0, sizeof assigned);
  }
  EXPECT_EQ(+Source->AppIdentity.Id, 7u);
  EXPECT_STREQ(Source->AppIdentity.ProductName, "Test Application");
  TW_IDENTITY id{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  // GET now reports the Id assigned at opening, not the 0 of a fresh source.
  EXPECT_EQ(+id.Id, 0x2Au);
  EXPECT_STREQ(id.ProductName, "Brisvane");
  ASSERT_NE(World.Last, nullptr);
  // The window receives the application identity too, as its own copy.
  EXPECT_STREQ(World.Last->AppIdentity.ProductName, "Test Application");

  // Keeps the first window so the refused second opening can be shown to leave it in place.
  FakeDsWindow* first = World.Last;
  EXPECT_EQ(Open(), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_EQ(Source->State, 400);
  EXPECT_EQ(Source->FormSource(), first);
  // Only one window was ever made: the refused opening created none.
  EXPECT_EQ(World.Created, 1);
}

// While one application holds the source, calls from any other origin are answered NOTDSEVENT and
// leave the state and the condition code alone.
TEST_F(SourceFixture, WhileHeldEveryOtherApplicationIsTurnedAway) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Call(DG_CONTROL, DAT_STATUS, 0x42, nullptr), TWRC_FAILURE);  // leaves a condition code
  TW_IDENTITY other = twtest::MakeIdentity(8, "Other");
  TW_IDENTITY assigned = Source->Identity;
  TW_STATUS status{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned, &other), TWRC_NOTDSEVENT);
  EXPECT_EQ(Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status, &other), TWRC_NOTDSEVENT);
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &assigned, &other), TWRC_NOTDSEVENT);
  // A null origin is turned away here too, although IDENTITY GET with no origin succeeds while the
  // source is free (see MissingOriginIsOnlyAcceptedForIdentityEnumeration).
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &assigned, nullptr), TWRC_NOTDSEVENT);
  EXPECT_EQ(Source->State, 400);
  EXPECT_EQ(Source->ConditionCode, TWCC_BADPROTOCOL);
  // Free again after the holder closes.
  ASSERT_EQ(Close(), TWRC_SUCCESS);
  // Once the holder has closed, the same foreign record opens the source and becomes its
  // application.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned, &other), TWRC_SUCCESS);
  EXPECT_EQ(+Source->AppIdentity.Id, 8u);
}

// Closing releases the window and its driver whether or not the window was ever shown and hidden.
TEST_F(SourceFixture, CloseReleasesTheWindowOnEveryRoad) {
  // Each road starts right after Open and ends right before Close; the lambdas capture the fixture
  // so they can call Enable and Disable.
  const std::vector<std::function<void()>> roads = {
      [] {},                                                                      // open, close
      [&] { ASSERT_EQ(Enable(false), TWRC_SUCCESS); ASSERT_EQ(Disable(), TWRC_SUCCESS); },  // never shown
      [&] { ASSERT_EQ(Enable(true), TWRC_SUCCESS); ASSERT_EQ(Disable(), TWRC_SUCCESS); },   // shown, hidden
      [&] { ASSERT_EQ(Enable(true), TWRC_SUCCESS); },                              // closed while enabled
  };
  for (size_t i = 0; i < roads.size(); ++i) {
    // Clearing the call log makes Has("FormClose") below prove that this road's close released the
    // window.
    World.Calls.clear();
    ASSERT_EQ(Open(), TWRC_SUCCESS) << i;
    roads[i]();
    ASSERT_EQ(Close(), TWRC_SUCCESS) << i;
    EXPECT_EQ(Source->State, 300) << i;
    // Closing forgets the application, so its Id reads 0 again.
    EXPECT_EQ(+Source->AppIdentity.Id, 0u) << i;
    EXPECT_EQ(Source->FormSource(), nullptr) << i;
    EXPECT_TRUE(World.Has("FormClose")) << i;  // settings written, driver closed
    World.Pump();                              // the deferred deletion
    EXPECT_EQ(World.Alive, 0) << i;
  }
  // Four roads, four openings, and one window created per opening.
  EXPECT_EQ(World.Created, 4);
}

// When the window will not close, Close fails with BUMMER and the source stays open with its
// application and window.
TEST_F(SourceFixture, AWindowThatRefusesToCloseKeepsTheSourceOpen) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  World.RefuseClose = true;
  EXPECT_EQ(Close(), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BUMMER);
  EXPECT_EQ(Source->State, 400);
  EXPECT_EQ(+Source->AppIdentity.Id, 7u);
  EXPECT_EQ(World.Alive, 1);
  // Its callbacks still reach the source.
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  World.Pump();
  EXPECT_EQ(Source->State, 600);
  // Lifting the refusal lets this Close succeed, so the fixture's teardown starts from a closed
  // source.
  World.RefuseClose = false;
  EXPECT_EQ(Close(), TWRC_SUCCESS);
}

TEST_F(SourceFixture, OpenThatFailsLeavesTheSourceFree) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    TW_UINT16 cc;
  };
  // Each case makes the window fail a different way during opening; only a memory failure maps to
  // LOWMEMORY.
  const Case cases[] = {
      {"no window (no display)", [](FakeWorld& w) { w.FailCreate = true; }, TWCC_BUMMER},
      {"window raises", [](FakeWorld& w) { w.ThrowInSetAppIdentity = true; }, TWCC_BUMMER},
      {"out of memory", [](FakeWorld& w) { w.BadAllocInSetAppIdentity = true; }, TWCC_LOWMEMORY},
  };
  for (const Case& c : cases) {
    // A fresh world per case, so one case's failure flag does not carry into the next.
    World = FakeWorld{};
    c.arrange(World);
    EXPECT_EQ(Open(), TWRC_FAILURE) << c.name;
    EXPECT_EQ(Source->ConditionCode, c.cc) << c.name;
    EXPECT_EQ(Source->State, 300) << c.name;
    EXPECT_EQ(+Source->AppIdentity.Id, 0u) << c.name;
    EXPECT_EQ(Source->FormSource(), nullptr) << c.name;
    // Any window made before the failure is deleted once the queued work runs.
    World.Pump();
    EXPECT_EQ(World.Alive, 0) << c.name;
    // Nobody is locked out: another application is served.
    TW_IDENTITY other = twtest::MakeIdentity(9, "Other"), id{};
    // A different application succeeds, so the failed opening left no holder behind.
    EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id, &other), TWRC_SUCCESS) << c.name;
    EXPECT_EQ(+id.Id, 0u) << c.name;  // the identity of before the failed opening
  }
}

// Closing keeps the capability containers but reopening builds new ones with default values and a
// second window.
TEST_F(SourceFixture, ReopeningRebuildsTheCapabilitiesAndMakesANewWindow) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  TTwnContainer* before = Source->Capabilities.Find(ICAP_XRESOLUTION);
  // Sets a non-default value so the rebuild at reopening can be told from a kept container.
  Source->Capabilities.Find(CAP_XFERCOUNT)->SetCurrentValue(TwValue(5));
  ASSERT_EQ(Close(), TWRC_SUCCESS);
  // Closing leaves the containers in place.
  EXPECT_EQ(Source->Capabilities.Find(CAP_XFERCOUNT)->GetCurrentValue().AsInteger(), 5);
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  // A new ICAP_XRESOLUTION container object, not the one from before.
  EXPECT_NE(Source->Capabilities.Find(ICAP_XRESOLUTION), before);
  // The default transfer count after rebuilding is 1, not the 5 set before.
  EXPECT_EQ(Source->Capabilities.Find(CAP_XFERCOUNT)->GetCurrentValue().AsInteger(), 1);
  // Twenty capabilities are built per opening.
  EXPECT_EQ(Source->Capabilities.Count(), 20u);
  EXPECT_EQ(World.Created, 2);
}

// ---- enable, disable and the window's exit road --------------------------------------------------------------

TEST_F(SourceFixture, EnableWithUserInterfaceShowsTheWindow) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  EXPECT_EQ(Source->State, 500);
  EXPECT_TRUE(World.Last->Visible);
  // With a window shown, no exit road is posted at enabling and none is pending; the user drives
  // the snap.
  EXPECT_FALSE(World.Has("PostExitAndReturn"));
  EXPECT_EQ(World.Pending(), 0u);
  const std::string log = twtest::ReadFile(Source->Log.LogFilename);
  // The trace must hold these three lines in this order: the triplet's group, its message, then
  // the show step.
  EXPECT_NE(log.find("InterfaceMsg\nEnableDS\nShow DS window\n"), std::string::npos) << log;
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  EXPECT_FALSE(World.Last->Visible);
  // After disabling, the window is hidden and allowed to close again. The CancelHint call shows
  // that disabling went through that step.
  EXPECT_TRUE(World.Last->MayClose);
  EXPECT_TRUE(World.Has("CancelHint"));
}

TEST_F(SourceFixture, EnableWithoutUserInterfaceSnapsAndNotifiesInsideTheCall) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  EXPECT_EQ(Source->State, 600);  // the exit road ran in the source's own loop
  // Without a window the source pumps its own loop once, so the queued exit road runs before
  // Enable returns.
  EXPECT_EQ(World.LocalLoops, 1);
  EXPECT_FALSE(World.Last->Visible);
  // AcquireWithoutUI is the snap taken without showing the window.
  EXPECT_TRUE(World.Has("AcquireWithoutUI"));
  const std::string log = twtest::ReadFile(Source->Log.LogFilename);
  EXPECT_NE(log.find("Keep DS window hidden\n"), std::string::npos);
  EXPECT_NE(log.find("OnNotifyXferReady\n"), std::string::npos);
}

TEST_F(SourceFixture, NothingToTransferAsksToCloseAndStaysEnabled) {
  // With no frame coming from the snap there is nothing to transfer, so the source asks to be
  // closed and stays enabled in state 5 instead of going to 6.
  World.FrameOnSnap = false;
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  World.Pump();
  EXPECT_EQ(Source->State, 500);
  EXPECT_NE(twtest::ReadFile(Source->Log.LogFilename).find("OnNotifyCloseDSReq\n"), std::string::npos);
}

TEST_F(SourceFixture, TransferReadyAfterDisableOrCloseChangesNothing) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  // Disabling before the pump leaves the exit road queued; when it runs it finds state 4 and must
  // not move the source to 6.
  ASSERT_EQ(Disable(), TWRC_SUCCESS);  // before the host's loop ran the exit road
  World.Pump();
  EXPECT_EQ(Source->State, 400);

  // Second half: the road is still queued when the source closes, and running it must not reopen
  // or revive anything.
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  ASSERT_EQ(Close(), TWRC_SUCCESS);
  World.Pump();
  EXPECT_EQ(Source->State, 300);
  // No window is left alive after the queued road runs on a closed source.
  EXPECT_EQ(World.Alive, 0);
}

// When nothing can be acquired (no board, no open channel), enabling depends on whether anyone can fix it: the
// user in a shown window can; without the window, or without a display, the application learns it at once.
TEST_F(SourceFixture, EnablingWhenNothingCanBeAcquiredFailsAtOnceUnlessTheUserCanChooseAChannel) {
  // Four combinations of ShowUI and display. Only a shown window on a display lets enabling
  // succeed, because there the user can pick a channel.
  struct Case {
    bool ShowUI;
    bool Display;
    TW_UINT16 Rc;
    TW_UINT16 Cc;
    int State;
  } cases[] = {
      {false, true, TWRC_FAILURE, TWCC_CHECKDEVICEONLINE, 400},   // no window asked for
      {true, false, TWRC_FAILURE, TWCC_CHECKDEVICEONLINE, 400},   // the window could not be seen
      {false, false, TWRC_FAILURE, TWCC_CHECKDEVICEONLINE, 400},
      {true, true, TWRC_SUCCESS, TWCC_SUCCESS, 500},              // the user chooses a channel in the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ShowUI ") + (c.ShowUI ? "on" : "off") + ", display " + (c.Display ? "yes" : "no"));
    // A new source for each case, so the state and condition code of the previous case do not leak
    // in.
    Source = std::make_unique<TTWAINSource>(&Ui);
    World.Display = c.Display;
    // This text is what the world reports as the reason nothing can be acquired; it reappears in
    // the trace line checked below.
    World.Unavailable = "No camera channel is open";
    World.Calls.clear();
    ASSERT_EQ(Open(), TWRC_SUCCESS);
    EXPECT_EQ(Enable(c.ShowUI), c.Rc);
    EXPECT_EQ(Status(), c.Cc);
    EXPECT_EQ(Source->State, c.State);
    EXPECT_FALSE(World.Has("AcquireWithoutUI")) << "no snap that could bring nothing";
    const std::string log = twtest::ReadFile(Source->Log.LogFilename);
    // The trace line appears exactly when enabling failed, and never in the case where the window
    // was shown.
    EXPECT_EQ(log.find("Nothing can be acquired: No camera channel is open\n") != std::string::npos,
              c.Rc == TWRC_FAILURE)
        << log;
    // Only the enabled case needs a disable before close; the failed ones stayed in state 4.
    if (c.State == 500) {
      ASSERT_EQ(Disable(), TWRC_SUCCESS);
    }
    ASSERT_EQ(Close(), TWRC_SUCCESS) << "the source closes as usual";
    World.Pump();
  }
}

// Message boxes that nobody could see reach the trace with the triplet during which they came up.
TEST_F(SourceFixture, UnseenMessagesAreTraced) {
  // A message that would have been shown gets queued as unseen; the open should trace it after the
  // OpenDS line and empty the queue.
  World.Unseen = {"Could not find any boards installed!"};
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  const std::string log = twtest::ReadFile(Source->Log.LogFilename);
  EXPECT_NE(log.find("OpenDS\nNot shown (no display): Could not find any boards installed!\n"), std::string::npos)
      << log;
  // The unseen list is consumed, so each message is traced once.
  EXPECT_TRUE(World.Unseen.empty());
}

TEST_F(SourceFixture, TheUsersCloseBecomesACloseRequest) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  // UserClose returns false: the window does not close itself. The source sends a close request
  // instead and stays enabled in state 5.
  EXPECT_FALSE(World.Last->UserClose());
  EXPECT_NE(twtest::ReadFile(Source->Log.LogFilename).find("OnNotifyCloseDSReq\n"), std::string::npos);
  EXPECT_EQ(Source->State, 500);
}

// ---- the entry point's front end -----------------------------------------------------------------------------

TEST(Entry, WithoutASourceEveryCallIsNotADataSourceEvent) {
  TW_IDENTITY app{};
  TW_STATUS status{};
  // A null first argument means there is no source to ask, so every call returns NOTDSEVENT
  // whatever its group.
  EXPECT_EQ(SourceEntry(nullptr, &app, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_NOTDSEVENT);
  EXPECT_EQ(SourceEntry(nullptr, &app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &status), TWRC_NOTDSEVENT);
}

TEST_F(SourceFixture, ForeignDataGroupFailsUntracedWithBadProtocol) {
  alignas(8) uint8_t data[64] = {};
  // The audio group is foreign to a source that handles control and image triplets only.
  EXPECT_EQ(Call(DG_AUDIO, 0x0201, MSG_GET, data), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADPROTOCOL);
  // The second STATUS GET reads SUCCESS because the first one cleared the code.
  EXPECT_EQ(Status(), TWCC_SUCCESS);  // handed out once
}

// Only the event triplet carries an event record: the message under any other data type must not write the
// event's message field into data of another shape (a capability's handle, a four-byte status).
TEST_F(SourceFixture, ProcessEventOfAnotherDataTypeIsRefusedAndWritesNothing) {
  // Each case pairs MSG_PROCESSEVENT with a data type other than DAT_EVENT. All must fail with
  // BADPROTOCOL and leave the state at 4.
  ReachState(4);
  const struct {
    TW_UINT32 DG;
    TW_UINT16 DAT;
  } cases[] = {{DG_CONTROL, DAT_CAPABILITY}, {DG_CONTROL, DAT_STATUS}, {DG_IMAGE, DAT_IMAGELAYOUT},
               {DG_AUDIO, 0x77}, {DG_CONTROL, DAT_NULL}};
  for (const auto& c : cases) {
    alignas(8) uint8_t data[16];
    // The 0xA5 fill shows through the byte loop below that not a single byte of data was written.
    std::memset(data, 0xA5, sizeof data);
    EXPECT_EQ(Call(c.DG, c.DAT, MSG_PROCESSEVENT, data), TWRC_FAILURE) << c.DAT;
    EXPECT_EQ(Status(), TWCC_BADPROTOCOL) << c.DAT;
    for (uint8_t b : data) ASSERT_EQ(b, 0xA5) << c.DAT;
  }
  EXPECT_EQ(Source->State, 400);
}

TEST_F(SourceFixture, ProcessEventNeverReadsTheEventAndLetsTheSourcesEventsRun) {
  // TWMessage starts at 0xFFFF so the write of MSG_NULL is visible.
  TW_EVENT event{reinterpret_cast<void*>(0x1), 0xFFFF};  // a pointer that must never be followed
  EXPECT_EQ(Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
  // The only field written is the outgoing message, set to MSG_NULL; the event pointer is left
  // untouched.
  EXPECT_EQ(event.TWMessage, MSG_NULL);
  // Null data is answered the same way, with NOTDSEVENT and no failure.
  EXPECT_EQ(Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, nullptr), TWRC_NOTDSEVENT);
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  World.Last->SnapItemClick();
  // Queues the exit road. The PROCESSEVENT below is what lets it run, which moves the source from
  // 5 to 6.
  World.Last->PostExitAndReturn();
  EXPECT_EQ(Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
  EXPECT_EQ(Source->State, 600);
  // Running the source's own events inside PROCESSEVENT sets no error code.
  EXPECT_EQ(Source->ConditionCode, TWCC_SUCCESS);
}

TEST_F(SourceFixture, MissingOriginIsOnlyAcceptedForIdentityEnumeration) {
  TW_IDENTITY id{};
  // Identity enumeration is the one triplet accepted without an origin record; it still writes the
  // identity.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id, nullptr), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Brisvane");
  TW_STATUS status{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status, nullptr), TWRC_FAILURE);
  // Any other triplet with no origin fails with BADVALUE.
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  TW_IDENTITY assigned = Source->Identity;
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned, nullptr), TWRC_FAILURE);
  // An OPENDS with no origin has no application to record, so the source stays free in state 3.
  EXPECT_EQ(Source->State, 300);
}

TEST_F(SourceFixture, MissingDataIsABadValueNeverACrash) {
  struct Case {
    TW_UINT32 dg;
    TW_UINT16 dat, msg;
    int state;
  };
  // Each case is a triplet that reads or writes data, run in a state where it would otherwise be
  // accepted.
  const Case cases[] = {
      {DG_CONTROL, DAT_IDENTITY, MSG_GET, 3},         {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, 3},
      {DG_CONTROL, DAT_STATUS, MSG_GET, 3},           {DG_CONTROL, DAT_CAPABILITY, MSG_GET, 4},
      {DG_CONTROL, DAT_CAPABILITY, MSG_SET, 4},       {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 4},
      {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, 4},     {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, 4},
      {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, 4},    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, 4},
      {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, 4},    {DG_CONTROL, DAT_XFERGROUP, MSG_GET, 4},
      {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 6},
  };
  for (const Case& c : cases) {
    // A fresh source per case, because ReachState starts from state 3.
    Source = std::make_unique<TTWAINSource>(&Ui);
    ReachState(c.state);
    EXPECT_EQ(Call(c.dg, c.dat, c.msg, nullptr), TWRC_FAILURE) << c.dat << "/" << c.msg;
    EXPECT_EQ(Source->ConditionCode, TWCC_BADVALUE) << c.dat << "/" << c.msg;
    // Refusing null data never moves the state; state 6 stays 600 after a refused ENDXFER.
    EXPECT_EQ(Source->State, c.state * 100) << c.dat << "/" << c.msg;
  }
}

// ---- status, pending transfers, transfer set-up ---------------------------------------------------------------

TEST_F(SourceFixture, StatusHandsOutTheConditionCodeOnceAndSuccessesKeepIt) {
  // Close from state 3 fails and leaves SEQERROR as the condition code.
  EXPECT_EQ(Close(), TWRC_FAILURE);  // state 3: sequence error
  TW_IDENTITY id{};
  // A later success does not overwrite the stored code, so STATUS still reports the earlier
  // failure.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);  // a success keeps the code
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  // The code is handed out once; the next read returns SUCCESS.
  EXPECT_EQ(Status(), TWCC_SUCCESS);
}

TEST_F(SourceFixture, PendingTransfersAreAlwaysZero) {
  ReachState(6);
  // Count starts at 0xFFFF and EOJ at a marker value. The source writes Count only, so EOJ must
  // come back unchanged.
  TW_PENDINGXFERS pending{0xFFFF, 0x12345678};
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  EXPECT_EQ(+pending.EOJ, 0x12345678u);
  EXPECT_EQ(Source->State, 600);
  pending.Count = 0xFFFF;
  // ENDXFER also reports zero remaining and moves the source from 6 to 5, since nothing is left to
  // transfer.
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  EXPECT_EQ(Source->State, 500);
  // A second ENDXFER from state 5 is a sequence error.
  EXPECT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
}

TEST_F(SourceFixture, TransferGroupWritesExactlyFourBytesOfTwo) {
  ReachState(4);
  uint8_t buffer[8];
  std::memset(buffer, 0xFF, sizeof buffer);
  // Writing at buffer+2 puts the answer at an odd offset inside a 0xFF-filled buffer, so any write
  // outside the four bytes is caught.
  ASSERT_EQ(Call(DG_CONTROL, DAT_XFERGROUP, MSG_GET, buffer + 2), TWRC_SUCCESS);
  // The expected bytes assume little-endian storage: the value 2 in four bytes, with the 0xFF
  // guards on both sides untouched.
  const uint8_t expected[8] = {0xFF, 0xFF, 2, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
}

TEST_F(SourceFixture, SetupFileTransferNamesTheFileAndChecksItCanBeWritten) {
  ReachState(4);
  // The default file lives under XDG_STATE_HOME in a brisvane folder; the test reads the variable,
  // so the fixture must have set it.
  const std::string defaultName = std::string(getenv("XDG_STATE_HOME")) + "/brisvane/twain.bmp";
  TW_SETUPFILEXFER setup;
  std::memset(&setup, 0xEE, sizeof setup);
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(std::string(setup.FileName), defaultName);
  // The last byte of the 256-byte name field is zero, so the name is terminated.
  EXPECT_EQ(setup.FileName[255], 0);
  EXPECT_EQ(setup.Format, TWFF_BMP);
  EXPECT_EQ(setup.VRefNum, 0);

  // A name in a folder that exists: taken, and no probe file is left behind.
  const std::string dir = twtest::TestHome() + "/xfer";
  // mkdir's result is ignored; a folder left by an earlier run serves as well.
  mkdir(dir.c_str(), 0700);
  std::memset(&setup, 0, sizeof setup);
  std::strcpy(setup.FileName, (dir + "/image.tif").c_str());
  EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  // Checking that the name can be written must leave no file behind at the chosen path.
  EXPECT_FALSE(std::filesystem::exists(dir + "/image.tif"));
  TW_SETUPFILEXFER got{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, &got), TWRC_SUCCESS);
  // GETCURRENT returns the name just set.
  EXPECT_EQ(std::string(got.FileName), dir + "/image.tif");

  // An existing file is left as it is.
  { std::ofstream(dir + "/keep.bmp") << "data"; }
  std::strcpy(setup.FileName, (dir + "/keep.bmp").c_str());
  EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  // The check neither truncates nor overwrites an existing file.
  EXPECT_EQ(twtest::ReadFile(dir + "/keep.bmp"), "data");

  // A link to a file not there yet is a name the transfer can write (it creates the file the link points to):
  // taken, with the link left as it was and nothing created. A link into a folder that does not exist is not.
  for (const auto& [link, to, taken] : {std::tuple{"/ahead.bmp", "later.bmp", true},
                                        std::tuple{"/chain.bmp", "ahead.bmp", true},
                                        std::tuple{"/astray.bmp", "missing/later.bmp", false}}) {
    SCOPED_TRACE(link);
    // The link targets are relative, so they resolve inside dir. chain.bmp points to ahead.bmp,
    // which points to later.bmp, so the chain ends at a file not yet there.
    ASSERT_EQ(symlink(to, (dir + link).c_str()), 0);
    std::strcpy(setup.FileName, (dir + link).c_str());
    // Links that end in an existing folder are taken; the one into missing/ is refused.
    EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), taken ? TWRC_SUCCESS : TWRC_FAILURE);
    EXPECT_TRUE(std::filesystem::is_symlink(dir + link));
    // later.bmp must never be created by following a link during the check.
    EXPECT_FALSE(std::filesystem::exists(dir + "/later.bmp"));
  }

  // A folder that does not exist: refused, yet the name is kept.
  std::strcpy(setup.FileName, (dir + "/missing/image.bmp").c_str());
  EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_FAILURE);
  // A refused name still fails with BADVALUE.
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &got), TWRC_SUCCESS);
  // The refused name is still stored and returned by GET.
  EXPECT_EQ(std::string(got.FileName), dir + "/missing/image.bmp");
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, &got), TWRC_SUCCESS);
  // GETDEFAULT ignores what was set and gives the default path again.
  EXPECT_EQ(std::string(got.FileName), defaultName);

  // A name field without a terminating zero is cut at 255 characters.
  std::memset(setup.FileName, 'n', sizeof setup.FileName);
  // The return code is not checked here; only the stored name is.
  Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
  // 256 'n' bytes with no terminating zero become a 255-character name.
  EXPECT_EQ(Source->XferFileName, std::string(255, 'n'));
}

TEST_F(SourceFixture, SetupMemoryTransferReportsRowAndImageSizes) {
  struct Case {
    bool image;
    int32_t width, height;
    int bits;
    TW_UINT32 min, max;
  };
  // For a width of 101 at 24 bits, a row is 303 bytes, padded to 304; three rows give 912. For 33
  // pixels at 1 bit, a row is 33 bits, which is 5 bytes padded to 8; two rows give 16. For 640 at
  // 8 bits, a row is 640 bytes and 480 rows give 307200.
  const Case cases[] = {
      {true, 640, 480, 8, 640, 640 * 480},
      {true, 101, 3, 24, 304, 912},  // rows padded to 4 bytes
      {true, 33, 2, 1, 8, 16},
      {false, 0, 0, 8, 1024, 32768},  // no image yet
  };
  for (const Case& c : cases) {
    // Resets the world so each image shape is seen by a freshly opened source.
    World = FakeWorld{};
    World.HasImage = c.image;
    World.ImageWidth = c.width;
    World.ImageHeight = c.height;
    World.ImageBits = c.bits;
    Source = std::make_unique<TTWAINSource>(&Ui);
    ReachState(4);
    TW_SETUPMEMXFER setup{};
    ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    EXPECT_EQ(+setup.MinBufSize, c.min) << c.width;
    EXPECT_EQ(+setup.MaxBufSize, c.max) << c.width;
    // The preferred size matches the maximum, the whole image; with no image it is 32768.
    EXPECT_EQ(+setup.Preferred, c.max) << c.width;
  }
}

// The progress counters of a memory transfer are reset by SETUPMEMXFER GET even when the call
// itself is refused in state 3.
TEST_F(SourceFixture, SetupMemoryTransferResetsProgressEvenInStateThree) {
  Source->MemXferDone = true;
  Source->MemXferSent = 4096;
  Source->MemXferCalls = 12;
  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_FALSE(Source->MemXferDone);
  EXPECT_EQ(Source->MemXferSent, 0);
  EXPECT_EQ(Source->MemXferCalls, 0);
}

TEST_F(SourceFixture, DeviceEventsNeedAManager) {
  ReachState(5);
  TW_DEVICEEVENT event{};
  event.Event = 1;
  // Raises a device event through the window's callback as the device would.
  World.Last->OnDSDeviceEvent(World.Last, event);
  // The source keeps no event, so a GET finds nothing and is a sequence error, as with an empty
  // queue.
  EXPECT_TRUE(Source->DeviceEvents.empty());
  TW_DEVICEEVENT out{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, &out), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
}

// ---- life cycle ----------------------------------------------------------------------------------------------

TEST_F(SourceFixture, FreeingAnOpenSourceDisposesOfItsWindowFirst) {
  ReachState(5);
  // Leaves an exit road queued at the window, so the test can check that it is dropped with the
  // window.
  World.Last->PostExitAndReturn();  // an exit road still queued
  // Destroying the source while open disposes of the window without a Close triplet.
  Source.reset();
  EXPECT_TRUE(World.Has("Dispose"));
  EXPECT_EQ(World.Alive, 0);
  // Pump returns how many queued items ran; zero means the road did not outlive its window.
  EXPECT_EQ(World.Pump(), 0);  // the queued road died with its window
}

TEST(DialogHandles, TheListIsBoundedToItsSlots) {
  ClearDialogHandles();
  // Adds 100 handles, far more than the slots hold.
  for (uintptr_t h = 1; h <= 100; ++h) AddDialogHandle(h);
  // The count stops at the number of slots instead of growing past it.
  EXPECT_EQ(DlgHandleCount, kDlgHandleSlots);
  // Handle values start at 1, so the last slot holding kDlgHandleSlots means the first handles
  // were kept and the later ones dropped.
  EXPECT_EQ(DlgHandles[kDlgHandleSlots - 1], uintptr_t{kDlgHandleSlots});
  ClearDialogHandles();
  // Clearing empties the list, so later tests start with no handles.
  EXPECT_EQ(DlgHandleCount, 0);
}

}  // namespace
