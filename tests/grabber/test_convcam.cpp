// The simulated serial camera library, driven through the binding as the serial camera dialog drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimControl.h"
#include "grabber/SVSAPI.h"

namespace {

// The record is packed: its fields are copied before a check binds a reference to them.
template <typename T>
T Field(T value) {
  return value;
}

// The binding is loaded before the controls are built, because Find only searches a library that
// is already loaded. The simulator is reset at both ends of each test, so open ports, presence,
// saved values and the log do not carry over.
class SimCameras : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadSvsLibrary());
    sim_ = std::make_unique<simctl::Cameras>();
    ASSERT_TRUE(sim_->Ready());
    sim_->reset();
  }
  void TearDown() override {
    sim_->reset();
    // The unload comes last, because the controls are valid only while the library is bound.
    UnloadSvsLibrary();
  }

  // A record with the two text buffers set, as the dialog prepares it.
  struct Record {
    CCAM_RECORD rec{};
    char sensor[256] = {};
    char text2[256] = {};
    Record() {
      rec.SensorName = sensor;
      rec.SensorNameCapacity = sizeof sensor;
      rec.Text2 = text2;
      rec.Text2Capacity = sizeof text2;
    }
  };

  // Codes and names of a list: modes or binnings.
  template <typename CountFn, typename CodeFn, typename NameFn>
  static std::vector<std::pair<int32_t, std::string>> List(int32_t cam, CountFn count, CodeFn code, NameFn name) {
    std::vector<std::pair<int32_t, std::string>> list;
    int32_t n = 0;
    EXPECT_EQ(count(cam, &n), 0);
    for (int32_t i = 0; i < n; ++i) {
      int32_t c = -1;
      char buf[128];
      EXPECT_EQ(code(cam, i, &c), 0);
      EXPECT_EQ(name(cam, c, buf, 128), 0);
      list.emplace_back(c, buf);
    }
    return list;
  }

  std::unique_ptr<simctl::Cameras> sim_;
};

}  // namespace

TEST_F(SimCameras, OneCameraPerPortThatCanBeAbsentOrBusy) {
  // Ports 1 to 9 each hold a camera. A second open of a port that is already open returns 0, so
  // each camera is closed before the next port is tried.
  for (int32_t port = 1; port <= 9; ++port) {
    const int32_t cam = CCAM_Open(port);
    EXPECT_NE(cam, 0) << port;
    EXPECT_EQ(CCAM_Open(port), 0) << "a port in use does not open twice";
    EXPECT_EQ(CCAM_Close(cam), 0);
  }
  // Ports outside 1 to 9, and port 4 once setPresent(4, 0) has made its camera absent, give handle
  // 0.
  EXPECT_EQ(CCAM_Open(0), 0);
  EXPECT_EQ(CCAM_Open(10), 0);
  sim_->setPresent(4, 0);
  EXPECT_EQ(CCAM_Open(4), 0);
  EXPECT_NE(CCAM_Close(0), 0) << "no camera behind handle 0";
}

TEST_F(SimCameras, TheRecordIsFilledByEitherCallWithinItsBuffers) {
  const int32_t cam = CCAM_Open(2);
  ASSERT_NE(cam, 0);
  Record r;
  // 1000 is the record size the caller offers. The library fills the record only if that size is
  // at least its own, which is why 100 is refused below.
  ASSERT_EQ(CCAM_GetCameraSpecsEx(cam, &r.rec, 1000), 0);
  EXPECT_STREQ(r.sensor, "KBS-1400C");
  EXPECT_EQ(Field(r.rec.Mode), 0);
  EXPECT_EQ(Field(r.rec.Flags), CCAM_FLAG_TTL_TRIGGER);
  EXPECT_EQ(Field(r.rec.TTLTrigger), 1);
  EXPECT_EQ(Field(r.rec.ReducedSpeed), 0);
  EXPECT_EQ(Field(r.rec.ExposureCount), 0);
  Record again;
  ASSERT_EQ(CCAM_GetCameraInfoEx(cam, &again.rec, 1000), 0);
  // Both calls fill the same record: from ReducedSpeed onward, the 976 bytes must match.
  EXPECT_EQ(0, std::memcmp(&r.rec.ReducedSpeed, &again.rec.ReducedSpeed, 1000 - 24));
  // A small text buffer gets what fits, terminated.
  Record tight;
  // A capacity of 5 takes the sensor name's first four characters plus the terminator. The 'x'
  // fill shows that the terminator really is written.
  tight.rec.SensorNameCapacity = 5;
  std::memset(tight.sensor, 'x', sizeof tight.sensor);
  ASSERT_EQ(CCAM_GetCameraSpecsEx(cam, &tight.rec, 1000), 0);
  EXPECT_STREQ(tight.sensor, "KBS-");
  EXPECT_NE(CCAM_GetCameraSpecsEx(cam, &r.rec, 100), 0) << "a record smaller than the library's is refused";
  // failNext makes the next call of the named entry return the given status, once.
  sim_->failNext("CCAM_GetCameraSpecsEx", -9);
  EXPECT_EQ(CCAM_GetCameraSpecsEx(cam, &r.rec, 1000), -9);
  CCAM_Close(cam);
  EXPECT_NE(CCAM_GetCameraSpecsEx(cam, &r.rec, 1000), 0) << "closed";
}

TEST_F(SimCameras, ModesAndBinningsHaveCodesAndNames) {
  const int32_t cam = CCAM_Open(2);
  const auto modes = List(cam, CCAM_GetPossibleOperationModeCount, CCAM_GetPossibleOperationMode,
                          CCAM_GetPossibleOperationModeName);
  const std::vector<std::pair<int32_t, std::string>> wantModes = {{0, "Free running"},
                                                                  {1, "Triggered, programmed exposure"},
                                                                  {2, "Triggered, pulse-width exposure"},
                                                                  {4, "Free running, double rate"}};
  EXPECT_EQ(modes, wantModes);
  const auto binnings = List(cam, CCAM_GetPossibleBinningCount, CCAM_GetPossibleBinning,
                             CCAM_GetPossibleBinningName);
  EXPECT_EQ(binnings.size(), 3u);
  int32_t flag = -1;
  EXPECT_EQ(CCAM_GetCanSetExposureTime(cam, 1, &flag), 0);
  EXPECT_NE(flag, 0);
  EXPECT_EQ(CCAM_GetCanSetExposureTime(cam, 2, &flag), 0);
  EXPECT_EQ(flag, 0) << "pulse-width exposure is set by the trigger";
  char name[128];
  EXPECT_NE(CCAM_GetPossibleOperationModeName(cam, 3, name, 128), 0) << "no mode 3";
  int32_t lo = 0, hi = 0;
  // Unlike the status calls, this call returns non-zero when the limits are valid; here they are 1
  // to 30000.
  EXPECT_NE(CCAM_GetPossibleExposureTime(cam, &lo, &hi), 0) << "non-zero: the limits are valid";
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 30000);
}

TEST_F(SimCameras, ExposureConvertsThroughTheLineTime) {
  // With 20 µs per line, 50 shown lines are 50 × 20 = 1000 µs. The camera value 49 counts from 0,
  // so it also means 50 lines, or 1000 µs.
  const int32_t cam = CCAM_Open(1);  // 20 µs per line
  Record r;
  ASSERT_EQ(CCAM_GetCameraSpecsEx(cam, &r.rec, 1000), 0);
  EXPECT_DOUBLE_EQ(CCAM_CalculateExpoShowDuration(50, &r.rec), 1000.0);
  EXPECT_DOUBLE_EQ(CCAM_CalculateExpoCamDuration(49, &r.rec), 1000.0) << "the camera counts lines from 0";
  // 1011 µs is 50.55 lines. The camera value 50 stands for 51 lines, so us is rewritten to 51 × 20
  // = 1020. The shown value 51 gives the same duration.
  double us = 1011;
  EXPECT_EQ(CCAM_CalculateExpoCamValue(&us, &r.rec), 50);
  EXPECT_DOUBLE_EQ(us, 1020.0) << "the duration is adjusted to whole lines";
  us = 1011;
  EXPECT_EQ(CCAM_CalculateExpoShowValue(&us, &r.rec), 51);
  // The reduced-speed flag in the record doubles the line to 40 µs, so 50 shown lines become 2000
  // µs.
  r.rec.Flags |= CCAM_FLAG_REDUCED_SPEED;
  EXPECT_DOUBLE_EQ(CCAM_CalculateExpoShowDuration(50, &r.rec), 2000.0) << "reduced speed doubles the line";
  EXPECT_EQ(CCAM_SetExposureTime(cam, 49, 200), 0);
  Record after;
  CCAM_GetCameraInfoEx(cam, &after.rec, 1000);
  EXPECT_EQ(Field(after.rec.Exposure), 49);
}

TEST_F(SimCameras, GainFollowsItsCurveBothWays) {
  // The factor is 100 × 2^(value/256): 0 gives 100, 256 gives 200 and 512 gives 400. Converting
  // each factor back must give exactly the value it came from.
  for (int32_t value : {0, 1, 256, 512, 700, 1023}) {
    const double factor = CCAM_CalculateGainFactor(value, nullptr);
    EXPECT_NEAR(factor, 100.0 * std::pow(2.0, value / 256.0), 1e-9);
    double f = factor;
    EXPECT_EQ(CCAM_CalculateGainValue(&f, nullptr), value);
  }
  // 1.0 lies below the curve's lowest factor, 100 at value 0. It clamps to value 0, and the factor
  // is raised to 100.
  double low = 1.0;  // the dialog's smallest factor, 0.01 shown
  EXPECT_EQ(CCAM_CalculateGainValue(&low, nullptr), 0);
  EXPECT_DOUBLE_EQ(low, 100.0);
}

TEST_F(SimCameras, CommandsCheckTheirValues) {
  const int32_t cam = CCAM_Open(3);
  EXPECT_EQ(CCAM_SetExposureCnt(cam, 4, 200), 0);
  const int32_t refused = CCAM_SetExposureCnt(cam, 300, 200);
  EXPECT_NE(refused, 0);
  // The refused status has the complement 4; since ~x is -x-1, the status itself is -5.
  EXPECT_EQ(static_cast<uint32_t>(~refused), 4u) << "the dialog shows the complement of the status";
  EXPECT_EQ(CCAM_SetOperationMode(cam, 1, 0xA0, 0, 200), 0);
  EXPECT_NE(CCAM_SetOperationMode(cam, 4, 0xA0, 0, 200), 0) << "port 3's camera has no mode 4";
  EXPECT_NE(CCAM_SetOperationMode(cam, 1, 0x01, 0, 200), 0) << "unknown flag";
  EXPECT_NE(CCAM_SetGain(cam, 2, 10, 200), 0) << "one tap only";
  EXPECT_EQ(CCAM_SetOffset(cam, 1, 105, 200), 0);
  // The info record must show the mode, flags, offset and exposure count exactly as the accepted
  // commands set them, while the refused commands left nothing behind.
  Record r;
  CCAM_GetCameraInfoEx(cam, &r.rec, 1000);
  EXPECT_EQ(Field(r.rec.Mode), 1);
  EXPECT_EQ(Field(r.rec.Flags), 0xA0);
  EXPECT_EQ(Field(r.rec.ReducedSpeed), 1);
  EXPECT_EQ(Field(r.rec.ExternalClock), 0);
  EXPECT_EQ(Field(r.rec.Offset), 105u);
  EXPECT_EQ(Field(r.rec.ExposureCount), 4);
}

TEST_F(SimCameras, ValuesSurviveReopeningAndSavedValuesSurviveAReset) {
  int32_t cam = CCAM_Open(5);
  // 300 is saved in the camera. 600 is set afterwards without saving.
  EXPECT_EQ(CCAM_SetGain(cam, 1, 300, 200), 0);
  EXPECT_EQ(CCAM_SaveValues(cam, 200), 0);
  EXPECT_EQ(CCAM_SetGain(cam, 1, 600, 200), 0);
  CCAM_Close(cam);
  cam = CCAM_Open(5);  // the dialog's refresh closes and opens again
  Record r;
  CCAM_GetCameraInfoEx(cam, &r.rec, 1000);
  // Closing and reopening keeps the unsaved 600.
  EXPECT_EQ(Field(r.rec.Gain), 600);
  EXPECT_EQ(CCAM_ResetCam(cam, 200), 0);
  CCAM_GetCameraInfoEx(cam, &r.rec, 1000);
  EXPECT_EQ(Field(r.rec.Gain), 300) << "a reset goes back to the values saved in the camera";
  // The log's last two lines must be the reset and the read, each with the handle and the other
  // argument as passed.
  const std::vector<std::string> tail = {"CCAM_ResetCam(" + std::to_string(cam) + ",200)",
                                         "CCAM_GetCameraInfoEx(" + std::to_string(cam) + ",1000)"};
  const auto log = sim_->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), tail);
}
