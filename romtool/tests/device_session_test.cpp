// The device session: one search, the choice among several devices, and holds named by the
// device's place, on the real library logic with emulated devices.
#include "device_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "progress.h"

#include "emulator/in_process_devices.h"

namespace {

namespace fs = std::filesystem;
using emulator::QorDeviceConfig;

// Devices on drives 1, 2, 3 at addresses 0:0:1:0, 0:0:2:0, 0:0:3:0 (the library sorts by
// address), each with its own product code; the host tells their places the same way
// (node /dev/sgN for drive N), and which of them the library holds open.
class DeviceSessionTest : public ::testing::Test {
 protected:
  DeviceSessionTest() {
    dir_ = fs::temp_directory_path() / ("device-session-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    SetDeviceHoldDirectory(dir_.string());
  }
  ~DeviceSessionTest() override { fs::remove_all(dir_); }

  emulator::QorDevice& AddDevice(int drive, std::uint32_t productCode) {
    return AddAt(drive, productCode, "0:0:" + std::to_string(drive) + ":0");
  }

  // A device whose system address is `address` ("H:C:T:L", any host number); the library's
  // own query reads each field as one byte, or nothing with `answers` false.
  emulator::QorDevice& AddAt(int drive, std::uint32_t productCode, const std::string& address,
                             bool answers = true,
                             emulator::QorModel model = emulator::QorModel::kQor720kx) {
    QorDeviceConfig config;
    config.model = model;
    config.productCode = productCode;
    config.addressQueryFails = !answers;
    emulator::QorDevice& device = devices_->Add(config, drive);
    unsigned h = 0, c = 0, t = 0, l = 0;
    std::sscanf(address.c_str(), "%u:%u:%u:%u", &h, &c, &t, &l);
    if (answers) {
      devices_->Platform().Drive(drive).address =
          nvr::ScsiAddress{8, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(c),
                           static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(l)};
    }
    places_.emplace(drive, Place{DiskPlace{address, "/dev/sg" + std::to_string(drive), answers},
                                 model == emulator::QorModel::kQor508 ? "QOR-508" : "QOR-720KX"});
    return device;
  }

  // The places as the host shows them now: every device added and not removed.
  HostView Host() {
    HostView host;
    const auto places = places_;
    host.places = [places](const std::string&, const std::string& product) {
      std::vector<DiskPlace> found;
      for (const auto& [drive, place] : places) {
        if (place.product == product) found.push_back(place.place);
      }
      return found;
    };
    host.held = [this](const std::vector<DiskPlace>& asked) {
      const std::vector<int> open = devices_->Platform().OpenDrives();
      std::vector<bool> held;
      for (const DiskPlace& place : asked) {
        const int drive = std::stoi(place.node.substr(std::string("/dev/sg").size()));
        held.push_back(std::find(open.begin(), open.end(), drive) != open.end());
      }
      return std::optional<std::vector<bool>>(held);
    };
    host.probe = [this](const DiskPlace& place) {
      probed_.push_back(place.node);
      return SilentCause::kBusy;
    };
    return host;
  }

  void Unplug(int drive) {
    devices_->Platform().RemoveDrive(drive);
    places_.erase(drive);
  }

  struct Place {
    DiskPlace place;
    std::string product;
  };
  std::unique_ptr<emulator::InProcessDevices> devices_ =
      std::make_unique<emulator::InProcessDevices>();
  std::map<int, Place> places_;
  std::vector<std::string> probed_;
  fs::path dir_;
};

TEST_F(DeviceSessionTest, ChoosesByPlaceOrIndexAndRefusesToGuess) {
  AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  devices_->Attach();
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
  devices_->Attach();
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
  devices_->Attach();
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
  devices_->Clock().Advance(std::chrono::seconds(5));
  EXPECT_TRUE(next.Hold());
  EXPECT_EQ(next.infoState(), InfoBlockRead::kRead);
  next.Release();
}

TEST_F(DeviceSessionTest, ADeviceThatCameBetweenThePlacesAndTheScanIsNotGuessedAt) {
  AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  devices_->Attach();
  // The host shows only one device: the scan's slots cannot be matched to places.
  HostView host = Host();
  host.places = [](const std::string&, const std::string& product) {
    return product == "QOR-720KX" ? std::vector<DiskPlace>{{"0:0:2:0", "/dev/sg2"}}
                                  : std::vector<DiskPlace>{};
  };
  DeviceSession session;
  session.SetHost(host);
  EXPECT_EQ(session.Open({}), Outcome::kDeviceUncertain);
  EXPECT_FALSE(session.open());
}

// Whatever the addresses, the device opened is the one at the place chosen: the library's
// order (each address field one byte, a device without an address after the others) is
// the pairing's. Each row's devices go on drives 1, 2, 3 with product codes 1, 2, 3.
TEST_F(DeviceSessionTest, TheDeviceChosenIsTheDeviceOpened) {
  struct Attached {
    std::string address;
    bool answers;
  };
  struct Case {
    std::string what;
    std::vector<Attached> devices;
    std::string selector;
    Outcome outcome;
    std::uint32_t productCode;  // of the device opened
  };
  const Case cases[] = {
      {"host 200 beside host 300, whose byte is 44",
       {{"200:0:0:0", true}, {"300:0:0:0", true}},
       "200:0:0:0",
       Outcome::kDeviceReady,
       1},
      {"host 300 by its node",
       {{"200:0:0:0", true}, {"300:0:0:0", true}},
       "/dev/sg2",
       Outcome::kDeviceReady,
       2},
      {"host 300 by index: the list is in the library's order",
       {{"200:0:0:0", true}, {"300:0:0:0", true}},
       "0",
       Outcome::kDeviceReady,
       2},
      {"no address, sorted last",
       {{"0:0:0:0", false}, {"0:0:1:0", true}},
       "0:0:0:0",
       Outcome::kDeviceReady,
       1},
      {"the one with an address beside it",
       {{"0:0:0:0", false}, {"0:0:1:0", true}},
       "0:0:1:0",
       Outcome::kDeviceReady,
       2},
      {"two without an address cannot be told apart",
       {{"0:0:0:0", false}, {"0:0:1:0", false}, {"0:0:2:0", true}},
       "0:0:1:0",
       Outcome::kDeviceUncertain,
       0},
      {"the third beside them is certain",
       {{"0:0:0:0", false}, {"0:0:1:0", false}, {"0:0:2:0", true}},
       "0:0:2:0",
       Outcome::kDeviceReady,
       3},
      {"hosts 1 and 257 share their byte",
       {{"257:0:0:0", true}, {"1:0:0:0", true}},
       "1:0:0:0",
       Outcome::kDeviceUncertain,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devices_.reset();
    devices_ = std::make_unique<emulator::InProcessDevices>();
    places_.clear();
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      AddAt(static_cast<int>(i) + 1, static_cast<std::uint32_t>(i) + 1, c.devices[i].address,
            c.devices[i].answers);
    }
    devices_->Attach();
    DeviceSession session;
    session.SetHost(Host());
    SessionRequest request;
    request.selector = c.selector;
    request.refuseToGuess = true;
    EXPECT_EQ(session.Open(request), c.outcome);
    EXPECT_EQ(session.open(), c.outcome == Outcome::kDeviceReady);
    if (session.open()) {
      EXPECT_EQ(session.info().productCode, c.productCode);
    }
  }
}

}  // namespace

namespace {

// One device that does not answer its INQUIRY hides none of the others: each healthy one is
// found by its address, node or index, and the silent one is named with its cause.
TEST_F(DeviceSessionTest, ASilentDeviceIsNamedAndTheOthersAreUsed) {
  AddDevice(1, 0x07200001);
  emulator::QorDevice& silent = AddDevice(2, 0x07200002);
  AddDevice(3, 0x07200003);
  silent.InjectFault(emulator::FaultTrigger::From(emulator::CommandKind::kInquiry, 1),
                     emulator::Fault::CheckCondition(0x04, 0x44, 0x00));
  devices_->Attach();
  struct Case {
    std::string selector;
    Outcome outcome;
    std::uint32_t productCode;
  };
  const Case cases[] = {
      {"0:0:3:0", Outcome::kDeviceReady, 0x07200003},
      {"/dev/sg3", Outcome::kDeviceReady, 0x07200003},
      {"2", Outcome::kDeviceReady, 0x07200003},
      {"0", Outcome::kDeviceReady, 0x07200001},
      {"0:0:2:0", Outcome::kDeviceSilent, 0},
      {"1", Outcome::kDeviceSilent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    probed_.clear();
    DeviceSession session;
    session.SetHost(Host());
    SessionRequest request;
    request.selector = c.selector;
    request.refuseToGuess = true;
    EXPECT_EQ(session.Open(request), c.outcome);
    ASSERT_EQ(session.attached().size(), 3u);
    const AttachedDevice& named = session.attached()[1];
    EXPECT_EQ(named.pairing, Pairing::kSilent);
    EXPECT_EQ(named.silent, SilentCause::kBusy);  // the probe's answer
    EXPECT_EQ(probed_, std::vector<std::string>{"/dev/sg2"});
    EXPECT_EQ(session.open(), c.outcome == Outcome::kDeviceReady);
    if (session.open()) {
      EXPECT_EQ(session.info().productCode, c.productCode);
    }
  }
}

// The window's start takes the first device it can use.
TEST_F(DeviceSessionTest, TheStartPassesOverASilentFirstDevice) {
  emulator::QorDevice& silent = AddDevice(1, 0x07200001);
  AddDevice(2, 0x07200002);
  silent.InjectFault(emulator::FaultTrigger::From(emulator::CommandKind::kInquiry, 1),
                     emulator::Fault::CheckCondition(0x04, 0x44, 0x00));
  devices_->Attach();
  DeviceSession session;
  session.SetHost(Host());
  EXPECT_EQ(session.Open({}), Outcome::kDeviceReady);
  EXPECT_EQ(session.device().address, "0:0:2:0");
  EXPECT_EQ(session.info().productCode, 0x07200002u);
}

}  // namespace
