// A write needs the device's disk for itself: the engine refuses one whose disk the library
// could not take (a mounted partition, another program holding the disk, or on Windows a
// volume in use) before any WRITE BUFFER, names the mounts where the system lists them, and
// writes with the disk not held only when allowed. The real engine and library logic on an
// in-process emulated device, whose record shows what reached it and under which lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/in_process_devices.h"
#include "engine.h"
#include "progress.h"
#include "qor720kx.h"
#include "romfile.h"

namespace {

namespace fs = std::filesystem;
using emulator::CommandKind;

constexpr std::uint32_t kRomSize = 0x80000;
constexpr std::uint32_t kStart = 0x10000, kEnd = 0x2FFFF, kNewer = 0x00010001;

std::uint8_t OldByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 7 + 3 + (a >> 11));
}
std::uint8_t NewByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 13 + 5 + (a >> 9));
}

emulator::ManualClock* g_clock = nullptr;
void AdvanceClock(std::uint32_t ms) {
  g_clock->Advance(std::chrono::milliseconds(ms));
}

class Observer final : public OperationObserver {
 public:
  ProgressBar& Progress() override { return progress_; }

 private:
  NullProgress progress_;
};

// What holds the device's disk (sdb, at 0:0:1:0 behind /dev/sg1).
enum class Holder {
  kNothing,
  kMount,         // sdb1 is mounted: the library's claim is refused, the table names it
  kProgram,       // another program holds sdb: the claim is refused, nothing is mounted
  kMountUnseen,   // the claim refused where the system lists no mounts (Windows)
  kMountClaimed,  // sdb1 in the mount table although the claim was given
};

enum class Operation { kUpdate, kErase };

struct Case {
  const char* what;
  Operation operation;
  Holder holder;
  bool allow;  // --force
  Outcome outcome;
  DiskClaim disk;
  bool mountsNamed;
};

const Case kCases[] = {
    {"update, nothing holds the disk", Operation::kUpdate, Holder::kNothing, false,
     Outcome::kUpdated, DiskClaim::kHeld, false},
    {"update, a partition mounted", Operation::kUpdate, Holder::kMount, false,
     Outcome::kRefusedMounted, DiskClaim::kInUse, true},
    {"update, another program holds the disk", Operation::kUpdate, Holder::kProgram, false,
     Outcome::kRefusedMounted, DiskClaim::kInUse, false},
    {"update, a volume in use, no mount list", Operation::kUpdate, Holder::kMountUnseen, false,
     Outcome::kRefusedMounted, DiskClaim::kInUse, false},
    {"update, mounted though claimed", Operation::kUpdate, Holder::kMountClaimed, false,
     Outcome::kRefusedMounted, DiskClaim::kHeld, true},
    {"update allowed, a partition mounted", Operation::kUpdate, Holder::kMount, true,
     Outcome::kUpdated, DiskClaim::kInUse, true},
    {"update allowed, another program holds the disk", Operation::kUpdate, Holder::kProgram, true,
     Outcome::kUpdated, DiskClaim::kInUse, false},
    {"erase, another program holds the disk", Operation::kErase, Holder::kProgram, false,
     Outcome::kRefusedMounted, DiskClaim::kInUse, false},
    {"erase, a partition mounted", Operation::kErase, Holder::kMount, false,
     Outcome::kRefusedMounted, DiskClaim::kInUse, true},
    {"erase allowed, another program holds the disk", Operation::kErase, Holder::kProgram, true,
     Outcome::kErased, DiskClaim::kInUse, false},
    {"erase, nothing holds the disk", Operation::kErase, Holder::kNothing, false, Outcome::kErased,
     DiskClaim::kHeld, false},
};

class DiskClaimTest : public ::testing::TestWithParam<Case> {
 protected:
  DiskClaimTest() {
    g_clock = &devices_.Clock();
    SetSleepFunction(AdvanceClock);
    dir_ = fs::temp_directory_path() / ("disk-claim-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetDeviceHoldDirectory(dir_.string());
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", (dir_ / "state").string().c_str());
#else
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
#endif
    emulator::QorDeviceConfig config;
    config.address.target = 1;
    device_ = &devices_.Add(config, 2);
    std::vector<std::uint8_t> old;
    for (std::uint32_t a = 0; a < kRomSize; ++a) old.push_back(OldByte(a));
    EXPECT_TRUE(device_->WriteRom(0, old));
  }
  ~DiskClaimTest() override {
    SetSleepFunction(nullptr);
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  // The host as Linux shows it: sysfs with the device's disk sdb and its partition sdb1, and
  // a mount table; or, as on Windows, no places at all.
  HostView Host(Holder holder) {
    HostView view;
#ifdef _WIN32
    const bool noPlaces = true;  // as the system there: no places, no mount list
#else
    const bool noPlaces = holder == Holder::kMountUnseen;
#endif
    if (noPlaces) {
      view.places = [](const std::string&, const std::string&) { return std::vector<DiskPlace>{}; };
      return view;
    }
    const fs::path root = dir_ / "host";
    const auto write = [](const fs::path& path, const std::string& text) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << text;
    };
    const fs::path device = root / "sys/devices/platform/host0/0:0:1:0";
    write(device / "block/sdb/dev", "8:16\n");
    write(device / "block/sdb/sdb1/dev", "8:17\n");
    write(device / "block/sdb/sdb1/partition", "1\n");
    fs::create_directories(root / "sys/bus/scsi/devices");
    fs::create_directory_symlink(device, root / "sys/bus/scsi/devices/0:0:1:0");
    std::string mounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    if (holder == Holder::kMount || holder == Holder::kMountClaimed) {
      mounts += "30 22 8:17 / /media/user/QOR rw,nosuid shared:5 - vfat /dev/sdb1 rw\n";
    }
    write(root / "mountinfo", mounts);
    view.places = [](const std::string&, const std::string& product) {
      return product == "QOR-720KX" ? std::vector<DiskPlace>{{"0:0:1:0", "/dev/sg1"}}
                                    : std::vector<DiskPlace>{};
    };
    // The one place is the library's drive 2 (/dev/sg1): the scan took it when it holds
    // that drive open.
    view.held = [this](const std::vector<DiskPlace>& asked) {
      const std::vector<int> open = devices_.Platform().OpenDrives();
      const bool drive2Open = std::find(open.begin(), open.end(), 2) != open.end();
      std::vector<bool> held;
      for (const DiskPlace& place : asked) held.push_back(place.node == "/dev/sg1" && drive2Open);
      return std::optional<std::vector<bool>>(held);
    };
    view.system.sysRoot = (root / "sys").string();
    view.system.devRoot = (root / "dev").string();
    view.system.mountInfo = (root / "mountinfo").string();
    return view;
  }

  fs::path MakeFile() {
    DeviceInfo info{};
    info.vendorId = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
    info.productId = {'Q', 'O', 'R', '-', '7', '2', '0', 'K',
                      'X', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (RomRegion& r : info.regions) r = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
    info.regions[0] = {kNewer, 0x00000, 0x0FFFF};
    info.regions[2] = {kNewer, 0x10000, 0x7FFFF};
    RomFileHeader header{};
    EXPECT_TRUE(BuildRomHeader(info, header));
    header.imageStart = kStart;
    header.imageEnd = kEnd;
    auto image = std::make_unique<RomImage>();
    for (std::uint32_t a = 0; a < kRomSize; ++a) (*image)[a] = NewByte(a);
    NullProgress progress;
    const fs::path path = dir_ / "new.zfw";
    EXPECT_EQ(SaveRomFile(path, header, *image, progress), 0);
    return path;
  }

  emulator::InProcessDevices devices_;
  emulator::QorDevice* device_ = nullptr;
  fs::path dir_;
  Observer observer_;
};

TEST_P(DiskClaimTest, AWriteNeedsTheDiskForItself) {
  const Case& c = GetParam();
#ifdef _WIN32
  if (c.mountsNamed) GTEST_SKIP() << "mounts are read from sysfs";
#endif
  const bool refusedClaim = c.holder == Holder::kMount || c.holder == Holder::kProgram ||
                            c.holder == Holder::kMountUnseen;
  devices_.Platform().Drive(2).lockRefused = refusedClaim;
  devices_.Attach();
  DeviceSession session;
  session.SetHost(Host(c.holder));
  SessionRequest request;
  request.refuseToGuess = true;
  request.holdWhileOpen = true;
  ASSERT_EQ(session.Open(request), Outcome::kDeviceReady);
  EXPECT_EQ(session.volumeLocked(), !refusedClaim);

  FirmwareEngine engine(session);
  Safeguards guards;
  guards.backupDirectory = dir_ / "backups";
  guards.recordHistory = false;
  guards.allowMounted = c.allow;
  OperationReport report;
  if (c.operation == Operation::kUpdate) {
    LoadedFile file;
    ASSERT_EQ(engine.Load(MakeFile(), file, observer_, guards), Outcome::kLoaded);
    report = engine.Update(file, guards, observer_);
  } else {
    report = engine.Erase(kStart, kEnd, guards, observer_);
  }
  EXPECT_EQ(report.outcome, c.outcome);
  EXPECT_EQ(report.disk, c.disk);
  const std::vector<diagnose::MountedVolume> named = {{"/dev/sdb1", "/media/user/QOR"}};
  EXPECT_EQ(report.mounts, c.mountsNamed ? named : std::vector<diagnose::MountedVolume>{});

  const auto writes = device_->WriteBufferArrivals();
  if (c.outcome == Outcome::kRefusedMounted) {
    // Refused before the first WRITE BUFFER, and before the backup's reads.
    EXPECT_EQ(device_->Occurrences(CommandKind::kRomWrite), 0u);
    EXPECT_EQ(device_->Occurrences(CommandKind::kCommit), 0u);
    EXPECT_EQ(device_->Occurrences(CommandKind::kRomRead), 0u);
    EXPECT_TRUE(report.backup.empty());
    EXPECT_EQ(device_->Rom()[kStart], OldByte(kStart));
  } else {
    ASSERT_FALSE(writes.empty());
    // Every write arrived under the disk's lock exactly when the library held it.
    for (const auto& arrival : writes) EXPECT_EQ(arrival.volumeLocked, !refusedClaim);
    const std::uint8_t expected = c.operation == Operation::kUpdate ? NewByte(kStart) : 0xFF;
    EXPECT_EQ(device_->Rom()[kStart], expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskClaimTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
