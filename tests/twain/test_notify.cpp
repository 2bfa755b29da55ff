// Notifications to the application through a manager that is already loaded: this program links the stand-in
// manager library, so the source finds it the way it finds the real one.
#include "twain/fakedsm/fakedsm.h"
#include "twain/twain_test_util.h"

namespace {

class Notify : public twtest::SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    FakeDsm_Reset();
    Current = this;
  }
  void TearDown() override {
    FakeDsm_Reset();
    Current = nullptr;
    SourceFixture::TearDown();
  }
  void ExpectNotification(int index, TW_UINT16 msg) {
    ASSERT_LT(index, FakeDsm_Count());
    const FakeDsmCall c = FakeDsm_Get(index);
    EXPECT_EQ(c.MSG, msg);
    EXPECT_EQ(c.DG, DG_CONTROL);
    EXPECT_EQ(c.DAT, DAT_NULL);
    EXPECT_TRUE(c.DataNull);
    // From the source as the manager knows it, to the application that opened it.
    EXPECT_EQ(c.OriginId, SourceId);
    EXPECT_STREQ(c.OriginProduct, "Brisvane");
    EXPECT_EQ(c.DestId, 7u);
    EXPECT_STREQ(c.DestProduct, "Test Application");
  }
  static Notify* Current;
};
Notify* Notify::Current = nullptr;

TEST_F(Notify, TransferReadyReachesTheApplication) {
  ReachState(5);
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  // Without a user interface the notification leaves from inside the enabling call.
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  ASSERT_EQ(FakeDsm_Count(), 1);
  ExpectNotification(0, MSG_XFERREADY);
  EXPECT_EQ(Source->State, 600);

  // With one, in a host that runs its own loop, it leaves from that loop after the user's exit.
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  World.Last->SnapItemClick();
  World.Last->ExitItemClick();
  EXPECT_EQ(FakeDsm_Count(), 1);
  World.Pump();
  ASSERT_EQ(FakeDsm_Count(), 2);
  ExpectNotification(1, MSG_XFERREADY);
}

TEST_F(Notify, NothingToTransferAndTheUsersCloseAskTheApplicationToClose) {
  World.FrameOnSnap = false;
  ReachState(4);
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  ASSERT_EQ(FakeDsm_Count(), 1);
  ExpectNotification(0, MSG_CLOSEDSREQ);
  EXPECT_EQ(Source->State, 500);
  EXPECT_FALSE(World.Last->UserClose());
  ASSERT_EQ(FakeDsm_Count(), 2);
  ExpectNotification(1, MSG_CLOSEDSREQ);
}

TEST_F(Notify, NoTransferReadyOnceDisabled) {
  ReachState(4);
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  World.Last->SnapItemClick();
  World.Last->PostExitAndReturn();  // the user's exit, still queued when the application disables
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  World.Pump();
  EXPECT_EQ(FakeDsm_Count(), 0);
  EXPECT_EQ(Source->State, 400);
}

TEST_F(Notify, DeviceEventsAreQueuedTenDeepOldestFirst) {
  ReachState(5);
  for (TW_UINT32 i = 0; i < 11; ++i) {
    TW_DEVICEEVENT event{};
    event.Event = 5;
    event.BatteryMinutes = i;
    std::strcpy(event.DeviceName, "camera on the desk");
    World.Last->OnDSDeviceEvent(World.Last, event);
  }
  EXPECT_EQ(FakeDsm_Count(), 10);  // the eleventh was dropped without a notification
  for (int i = 0; i < 10; ++i) ExpectNotification(i, MSG_DEVICEEVENT);
  EXPECT_TRUE(Source->DeviceEventOverflow);
  for (TW_UINT32 i = 0; i < 10; ++i) {
    TW_DEVICEEVENT out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(Call(DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, &out), TWRC_SUCCESS);
    EXPECT_EQ(+out.BatteryMinutes, i);
    EXPECT_EQ(+out.Event, 5u);
    EXPECT_STREQ(out.DeviceName, "Brisvane");  // the source names itself
    EXPECT_EQ(out.DeviceName[255], 0);
  }
  TW_DEVICEEVENT out{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, &out), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_FALSE(Source->DeviceEventOverflow);
}

// The application answers the notification by closing the source from inside it, while the window's
// handler that raised it is still running.
TEST_F(Notify, TheApplicationMayCloseTheSourceFromInsideTheNotification) {
  ReachState(4);
  FakeDsm_SetHook([](TW_UINT16 msg) {
    if (msg != MSG_XFERREADY) return;
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(Current->Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(Current->Disable(), TWRC_SUCCESS);
    EXPECT_EQ(Current->Close(), TWRC_SUCCESS);
  });
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  World.Pump();
  EXPECT_EQ(Source->State, 300);
  EXPECT_EQ(Source->FormSource(), nullptr);
  EXPECT_EQ(World.Alive, 0);
  ASSERT_EQ(Open(), TWRC_SUCCESS);  // and it opens again
}

}  // namespace
