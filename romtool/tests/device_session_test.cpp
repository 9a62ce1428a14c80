// The device session: one search, the choice among several devices, and holds named by the
// device's place, on the real library logic with emulated devices.
#include "device_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "progress.h"

#include "emulator/in_process_devices.h"

namespace {

namespace fs = std::filesystem;
using emulator::QorDeviceConfig;

// Devices on drives 1, 2, 3 at addresses 0:0:1:0, 0:0:2:0, 0:0:3:0 (the library sorts by
// address), each with its own product code; the host tells their places the same way.
class DeviceSessionTest : public ::testing::Test {
 protected:
  DeviceSessionTest() {
    dir_ = fs::temp_directory_path() / ("device-session-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    SetDeviceHoldDirectory(dir_.string());
  }
  ~DeviceSessionTest() override { fs::remove_all(dir_); }

  void AddDevice(int drive, std::uint32_t productCode) {
    QorDeviceConfig config;
    config.address.target = static_cast<std::uint8_t>(drive);
    config.productCode = productCode;
    devices_.Add(config, drive);
    places_.emplace(
        drive, DiskPlace{"0:0:" + std::to_string(drive) + ":0", "/dev/sg" + std::to_string(drive)});
  }

  // The places as the host shows them now: every device added and not removed.
  HostView Host() const {
    HostView host;
    const auto places = places_;
    host.places = [places](const std::string&, const std::string& product) {
      std::vector<DiskPlace> found;
      if (product == "QOR-720KX") {
        for (const auto& [drive, place] : places) found.push_back(place);
      }
      return found;
    };
    return host;
  }

  void Unplug(int drive) {
    devices_.Platform().RemoveDrive(drive);
    places_.erase(drive);
  }

  emulator::InProcessDevices devices_;
  std::map<int, DiskPlace> places_;
  fs::path dir_;
};

TEST_F(DeviceSessionTest, ChoosesByPlaceOrIndexAndRefusesToGuess) {
  AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  devices_.Attach();
  struct Case {
    std::string selector;
    bool refuseToGuess;
    Outcome outcome;
    std::uint32_t productCode;  // of the device opened
  };
  const Case cases[] = {
      {"", false, Outcome::kDeviceReady, 0x07200001},  // the first, as the window's start
      {"", true, Outcome::kSeveralDevices, 0},         // a write never guesses
      {"0:0:2:0", true, Outcome::kDeviceReady, 0x07200002},
      {"/dev/sg2", true, Outcome::kDeviceReady, 0x07200002},
      {"sg1", true, Outcome::kDeviceReady, 0x07200001},
      {"1", true, Outcome::kDeviceReady, 0x07200002},
      {"0:0:9:0", false, Outcome::kNoSuchDevice, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    DeviceSession session;
    session.SetHost(Host());
    SessionRequest request;
    request.selector = c.selector;
    request.refuseToGuess = c.refuseToGuess;
    EXPECT_EQ(session.Open(request), c.outcome);
    ASSERT_EQ(session.attached().size(), 2u);
    EXPECT_EQ(session.open(), c.outcome == Outcome::kDeviceReady);
    if (session.open()) {
      EXPECT_EQ(session.info().productCode, c.productCode);
    }
  }
}

TEST_F(DeviceSessionTest, HoldsExcludeEachOtherWhateverOrderTheSearchesFoundTheDevicesIn) {
  AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  devices_.Attach();
  // The first run holds the second device: slot 1 of its search.
  DeviceSession first;
  first.SetHost(Host());
  SessionRequest holding;
  holding.selector = "0:0:2:0";
  holding.holdWhileOpen = true;
  ASSERT_EQ(first.Open(holding), Outcome::kDeviceReady);
  EXPECT_EQ(first.slot(), 1);

  // The other device is unplugged: a later search finds the held one in slot 0.
  Unplug(1);
  DeviceSession second;
  second.SetHost(Host());
  EXPECT_EQ(second.Open({}), Outcome::kDeviceBusy);
  EXPECT_EQ(second.device().address, "0:0:2:0");
  EXPECT_EQ(second.slot(), 0);

  // Once the first run ends, the device is free.
  first.Close();
  EXPECT_EQ(second.Open({}), Outcome::kDeviceReady);
  EXPECT_EQ(second.info().productCode, 0x07200002u);
}

// A run that ended while the device still programs leaves it answering busy: the next open
// says so, not that the device cannot be read.
TEST_F(DeviceSessionTest, ADeviceStillProgrammingIsBusyNotUnreadable) {
  AddDevice(1, 0x07200001);
  devices_.Attach();
  {
    DeviceSession writer;
    writer.SetHost(Host());
    ASSERT_EQ(writer.Open({}), Outcome::kDeviceReady);
    auto image = std::make_unique<RomImage>();
    image->fill(0x5A);
    NullProgress progress;
    ASSERT_TRUE(WriteRomAt(writer.slot(), 0x10000, 0x1FFFF, 0, *image, progress));
    // The run ends here, without waiting.
  }
  DeviceSession next;
  next.SetHost(Host());
  EXPECT_EQ(next.Open({}), Outcome::kDeviceProgramming);
  EXPECT_EQ(next.infoState(), InfoBlockRead::kBusy);
  // Once programming is over, the device is read again on the next hold.
  devices_.Clock().Advance(std::chrono::seconds(5));
  EXPECT_TRUE(next.Hold());
  EXPECT_EQ(next.infoState(), InfoBlockRead::kRead);
  next.Release();
}

TEST_F(DeviceSessionTest, ADeviceThatCameBetweenThePlacesAndTheScanIsNotGuessedAt) {
  AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  devices_.Attach();
  // The host shows only one device: the scan's slots cannot be matched to places.
  HostView host;
  host.places = [](const std::string&, const std::string& product) {
    return product == "QOR-720KX" ? std::vector<DiskPlace>{{"0:0:2:0", "/dev/sg2"}}
                                  : std::vector<DiskPlace>{};
  };
  DeviceSession session;
  session.SetHost(host);
  EXPECT_EQ(session.Open({}), Outcome::kNoDevice);
  EXPECT_FALSE(session.open());
}

}  // namespace
