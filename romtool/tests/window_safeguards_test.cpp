// The window's safeguards, and the command line's fault table, through the window's flows:
// the real window logic, engine and library logic on in-process emulated devices. Each flow
// is what the operator does (its dialogs, then the button), and each row is judged by what
// the device and the files hold afterwards, not only by the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "EraseAdr.h"
#include "MainForm.h"
#include "emulator/in_process_devices.h"
#include "history.h"
#include "progress_recorder.h"
#include "romfile.h"
#include "text.h"

#ifdef ROMTOOL_TEST_QOR_EMU_OPTIONS
#include "device_options.h"
#endif

namespace {

using emulator::CommandKind;
using emulator::Fault;
using emulator::FaultTrigger;
using emulator::QorDeviceConfig;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::uint32_t kRomSize = 0x80000;
// The file an update writes covers 0x8000..0x27FFF: partial blocks at both ends.
constexpr std::uint32_t kUpdateStart = 0x08000, kUpdateEnd = 0x27FFF;
// The erase clears 0x8000..0x27FFF, which takes in the whole blocks 0..0x2FFFF.
constexpr std::uint32_t kEraseStart = 0x08000, kEraseEnd = 0x27FFF, kEraseTop = 0x30000;
// Versions of both regions; the device has 1.00.
constexpr std::uint32_t kNewer = 0x00010100, kSame = 0x00010000, kOlder = 0x00000900;

// The device's ROM before each flow, and the body of the file an update writes.
std::uint8_t OldByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 7 + 3 + (a >> 11));
}
std::uint8_t NewByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 13 + 1 + (a >> 9));
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Flow { kUpdate, kDownload, kErase };

// Answers the flows' dialogs from a script and records what the operator saw.
class Dialogs final : public OperatorDialogs {
 public:
  std::optional<std::string> ChooseFileToOpen() override { return Take(open, "open dialog"); }
  std::optional<std::string> ChooseFileToSave() override { return Take(save, "save dialog"); }
  void ShowMessage(const std::string& text, MessageKind kind) override {
    messages.push_back({text, kind});
  }
  bool Confirm(const std::string& question) override {
    questions.push_back(question);
    return Take(answers, "confirmation").value_or(false);
  }
  bool ShowEraseDialog() override {
    const auto range = Take(eraseRanges, "erase dialog");
    if (!range) return false;
    EraseStart = range->first;
    EraseEnd = range->second;
    return true;
  }
  void RepaintStatus() override {}

  struct Message {
    std::string text;
    MessageKind kind;
  };
  std::deque<std::string> open, save;
  std::deque<bool> answers;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> eraseRanges;
  std::vector<Message> messages;
  std::vector<std::string> questions;

 private:
  template <class T>
  static std::optional<T> Take(std::deque<T>& script, const char* what) {
    if (script.empty()) {
      ADD_FAILURE() << "unexpected " << what;
      return std::nullopt;
    }
    T answer = script.front();
    script.pop_front();
    return answer;
  }
};

emulator::ManualClock* g_clock = nullptr;
void AdvanceClock(std::uint32_t ms) {
  g_clock->Advance(std::chrono::milliseconds(ms));
}

// A command answered GOOD, with nothing else gone wrong on the way.
bool Good(const emulator::ReceivedCommand& c) {
  return c.result.transport == emulator::ScsiResult::Transport::kDelivered &&
         c.result.status == 0 && (c.result.sense[2] & 0x0F) == 0 && c.result.sense[12] == 0 &&
         c.result.sense[13] == 0;
}

// A commit only when every chunk whose last write failed was sent again since.
void ExpectNoCommitAfterAFailedChunk(const std::vector<emulator::ReceivedCommand>& commands) {
  // A chunk by its buffer id and offset (CDB bytes 2-5).
  const auto chunk = [](const std::vector<std::uint8_t>& cdb) {
    return (std::uint32_t{cdb.at(2)} << 24) | (std::uint32_t{cdb.at(3)} << 16) |
           (std::uint32_t{cdb.at(4)} << 8) | std::uint32_t{cdb.at(5)};
  };
  std::set<std::uint32_t> failed;
  for (const auto& c : commands) {
    if (c.kind == CommandKind::kRomWrite) {
      if (Good(c)) {
        failed.erase(chunk(c.cdb));
      } else {
        failed.insert(chunk(c.cdb));
      }
    } else if (c.kind == CommandKind::kCommit) {
      EXPECT_TRUE(failed.empty()) << "a commit follows a failed chunk";
    }
  }
}

bool SentAnything(emulator::QorDevice& device) {
  return device.Occurrences(CommandKind::kRomWrite) > 0 ||
         device.Occurrences(CommandKind::kCommit) > 0;
}

// Endings that promise the device was sent nothing.
bool NothingSentFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCancelled:
    case Outcome::kDeviceInfoMissing:
    case Outcome::kRefusedNoUpdates:
    case Outcome::kRefusedMounted:
    case Outcome::kRefusedOlder:
    case Outcome::kRefusedSame:
    case Outcome::kBackupFailed:
      return true;
    default:
      return false;
  }
}

// The temporary folder, the state folder, the devices and the window of one row.
class WindowFlows {
 protected:
  explicit WindowFlows(const std::string& name) {
    g_clock = &devices_.Clock();
    SetSleepFunction(AdvanceClock);
    dir_ = fs::temp_directory_path() /
           ("window-safeguards-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Device holds of this test program only: tests run side by side.
    SetDeviceHoldDirectory(dir_.string());
    // The window's backups and history go to the user's state folder: this test's own.
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", (dir_ / "state").string().c_str());
#else
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
#endif
    for (std::uint32_t a = 0; a < kRomSize; ++a) old_.push_back(OldByte(a));
  }
  ~WindowFlows() {
    if (form_) form_->FormClose();
    form_.reset();
    SetSleepFunction(nullptr);
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  emulator::QorDevice& AddDevice(const QorDeviceConfig& config, int drive = 1) {
    emulator::QorDevice& device = devices_.Add(config, drive);
    EXPECT_TRUE(device.WriteRom(config.romBase, old_));
    return device;
  }

  // The window as the program's start creates it, with both switches.
  MainForm& Start(std::optional<HostView> host = std::nullopt) {
    devices_.Attach();
    form_ = std::make_unique<MainForm>(dialogs_, progress_,
                                       std::vector<std::string>{"download", "erase"});
    if (host) form_->SetHost(std::move(*host));
    form_->FormCreate();
    return *form_;
  }

  // A file for the QOR-720KX, both regions at `version`, NewByte over the update's range.
  std::string MakeFile(std::uint32_t version) {
    DeviceInfo info{};
    info.vendorId = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
    info.productId = {'Q', 'O', 'R', '-', '7', '2', '0', 'K',
                      'X', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (RomRegion& r : info.regions) r = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
    info.regions[0] = {version, 0x00000, 0x0FFFF};
    info.regions[2] = {version, 0x10000, 0x7FFFF};
    RomFileHeader header{};
    EXPECT_TRUE(BuildRomHeader(info, header));
    header.imageStart = kUpdateStart;
    header.imageEnd = kUpdateEnd;
    auto image = std::make_unique<RomImage>();
    for (std::uint32_t a = 0; a < kRomSize; ++a) (*image)[a] = NewByte(a);
    ProgressRecorder progress;
    const fs::path path = dir_ / "new.zfw";
    EXPECT_EQ(SaveRomFile(path, header, *image, progress), 0);
    return path.string();
  }

  fs::path DownloadPath() const {
    return dir_ / "dl.zfw";
  }
  fs::path BackupDirectory() const {
    return dir_ / "state" / "romtool" / "backups";
  }

  std::vector<fs::path> Backups() const {
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::is_directory(BackupDirectory(), error)) return found;
    for (const auto& entry : fs::directory_iterator(BackupDirectory(), error))
      found.push_back(entry.path());
    return found;
  }

  // Runs one flow as the operator does: Update loads the file first, Download saves over
  // whatever is at its path, Erase takes kEraseStart..kEraseEnd. How the flow ended; the
  // messages are the flow's own (a load's message only when the load ended it).
  Outcome RunFlow(Flow flow, std::uint32_t fileVersion = kNewer,
                  const std::vector<bool>& versionAnswers = {}) {
    MainForm& form = *form_;
    switch (flow) {
      case Flow::kUpdate: {
        dialogs_.open.push_back(MakeFile(fileVersion));
        const Outcome loaded = form.FileLoadButtonClick();
        if (loaded != Outcome::kLoaded) {
          // Update stays out of reach: the load's outcome ends the flow.
          EXPECT_FALSE(form.FwUpdateButton.enabled);
          return loaded;
        }
        EXPECT_TRUE(form.FwUpdateButton.enabled);
        dialogs_.messages.clear();
        dialogs_.answers.push_back(true);
        for (const bool answer : versionAnswers) dialogs_.answers.push_back(answer);
        return form.FwUpdateButtonClick();
      }
      case Flow::kDownload:
        EXPECT_TRUE(form.FwDownloadButton.enabled);
        dialogs_.save.push_back(DownloadPath().string());
        if (fs::exists(DownloadPath())) dialogs_.answers.push_back(true);
        return form.FwDownloadButtonClick();
      case Flow::kErase:
        EXPECT_TRUE(form.RomEraseButton.enabled);
        dialogs_.eraseRanges.push_back({kEraseStart, kEraseEnd});
        return form.RomEraseButtonClick();
    }
    return Outcome::kCancelled;
  }

  // Every outcome but kCancelled ends with one message of its kind.
  void ExpectOneMessageOf(Outcome outcome) {
    if (outcome == Outcome::kCancelled) {
      EXPECT_TRUE(dialogs_.messages.empty());
      return;
    }
    ASSERT_EQ(dialogs_.messages.size(), 1u);
    EXPECT_EQ(dialogs_.messages[0].kind, MessageOf(outcome).kind);
    EXPECT_THAT(dialogs_.messages[0].text, ::testing::StartsWith(MessageOf(outcome).text));
  }

  // A backup is the old ROM, whole, or nothing.
  void ExpectEveryBackupIsTheOldRom() {
    for (const fs::path& backup : Backups()) {
      SCOPED_TRACE(backup.string());
      const std::vector<std::uint8_t> bytes = ReadBytes(backup);
      ASSERT_EQ(bytes.size(), 256 + kRomSize);
      EXPECT_TRUE(std::equal(old_.begin(), old_.end(), bytes.begin() + 256))
          << "the backup is not the old ROM";
    }
  }

  emulator::InProcessDevices devices_;
  Dialogs dialogs_;
  ProgressRecorder progress_;
  std::unique_ptr<MainForm> form_;
  fs::path dir_;
  std::vector<std::uint8_t> old_;
};

// --- The window's safeguards, a row each

// Where the devices sit and what is mounted: a system disk with its root, and the device at
// 0:0:1:0 (/dev/sg1) with its disk sdb, whose partition sdb1 may be mounted. Or, as on
// Windows, no places and no mount list, and a volume of the device's disk that refuses the
// library's lock.
enum class Host { kSystemsOwn, kDeviceMounted, kOnlyTheSystemDiskMounted, kVolumeInUse };

enum class StateFolder { kUsable, kBackupsPathIsAFile };

// What the device, the host and the operator are, and how the flow must end. The device has
// 1.00 in both regions, takes updates and asks for the wait and the read-back, unless said.
struct SafeguardRow {
  const char* name;
  Flow flow;
  std::uint32_t fileVersion = kNewer;     // update: of both regions
  std::vector<bool> versionAnswers = {};  // to the question naming both versions
  bool noFlags = false;  // flag word 0: neither wait nor read-back asked, nor updates taken
  std::optional<std::pair<FaultTrigger, Fault>> fault = std::nullopt;
  Host host = Host::kSystemsOwn;
  StateFolder state = StateFolder::kUsable;
  int devices = 1;

  Outcome outcome = Outcome::kCancelled;
  // The one message, exactly; a failure after a backup adds the line naming it.
  std::string message = "";
  bool romChanged = false;  // the ROM holds the flow's result; else it is as it was
  bool backup = false;      // a new backup in the state folder
  // The history's records: operation and result.
  std::vector<std::pair<std::string, std::string>> history = {};
};

std::ostream& operator<<(std::ostream& os, const SafeguardRow& row) {
  return os << row.name;
}

const std::string kUpdatedText = "ファームウェアの更新を完了しました.";
const std::string kMountedText =
    "機器のパーティションがマウントされています.\n\n\t/dev/sdb1 : /media/user/QOR";
const std::pair<std::string, std::string> kBackupOk{"backup", "ok"}, kUpdateOk{"update", "ok"};

const SafeguardRow kSafeguardRows[] = {
    // Backup before every update, into the user's state folder.
    {.name = "backup_before_update",
     .flow = Flow::kUpdate,
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
    {.name = "backup_that_cannot_be_saved",
     .flow = Flow::kUpdate,
     .state = StateFolder::kBackupsPathIsAFile,
     .outcome = Outcome::kBackupFailed,
     .message = "バックアップを保存できませんでした. 機器には何も書き込んでいません.",
     .history = {{"backup", "save-failed"}}},
    // Every write waited for and read back whatever the flags say (and written although they
    // say the device takes no updates).
    {.name = "update_checked_without_flags",
     .flow = Flow::kUpdate,
     .noFlags = true,
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
    {.name = "update_read_back_differs_without_flags",
     .flow = Flow::kUpdate,
     .noFlags = true,
     // Reads 1-32 are the ROM before the write, 33-64 the read-back.
     .fault = std::pair{FaultTrigger::From(CommandKind::kRomRead, 33), Fault::FlipByte(100)},
     .outcome = Outcome::kMismatch,
     .message = "正しく書き込みできませんでした.",
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, {"update", "verification-mismatch"}}},
    {.name = "erase_checked_without_flags",
     .flow = Flow::kErase,
     .noFlags = true,
     .outcome = Outcome::kErased,
     .message = "ＲＯＭの消去を完了しました.",
     .romChanged = true,
     .history = {{"erase", "ok"}}},
    // The commit is answered GOOD but never carried out.
    {.name = "erase_never_carried_out",
     .flow = Flow::kErase,
     .noFlags = true,
     .fault = std::pair{FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::StatusOnly(0x00)},
     .outcome = Outcome::kEraseNotCompleted,
     .message = "ＲＯＭの消去が完了しません.",
     .history = {{"erase", "device-not-completed"}}},
    // Mounted partitions of the device's disk: refused, naming them.
    {.name = "update_with_a_partition_mounted",
     .flow = Flow::kUpdate,
     .host = Host::kDeviceMounted,
     .outcome = Outcome::kRefusedMounted,
     .message = kMountedText},
    {.name = "erase_with_a_partition_mounted",
     .flow = Flow::kErase,
     .host = Host::kDeviceMounted,
     .outcome = Outcome::kRefusedMounted,
     .message = kMountedText},
    {.name = "update_with_a_volume_in_use",
     .flow = Flow::kUpdate,
     .host = Host::kVolumeInUse,
     .outcome = Outcome::kRefusedMounted,
     .message = "機器のパーティションがマウントされています."},
    {.name = "erase_with_a_volume_in_use",
     .flow = Flow::kErase,
     .host = Host::kVolumeInUse,
     .outcome = Outcome::kRefusedMounted,
     .message = "機器のパーティションがマウントされています."},
    {.name = "update_with_only_another_disk_mounted",
     .flow = Flow::kUpdate,
     .host = Host::kOnlyTheSystemDiskMounted,
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
    // Older or the same firmware: asked, naming both versions; written only on Yes.
    {.name = "older_firmware_confirmed",
     .flow = Flow::kUpdate,
     .fileVersion = kOlder,
     .versionAnswers = {true},
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
    {.name = "older_firmware_refused",
     .flow = Flow::kUpdate,
     .fileVersion = kOlder,
     .versionAnswers = {false}},
    {.name = "same_firmware_confirmed",
     .flow = Flow::kUpdate,
     .fileVersion = kSame,
     .versionAnswers = {true},
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
    {.name = "same_firmware_refused",
     .flow = Flow::kUpdate,
     .fileVersion = kSame,
     .versionAnswers = {false}},
    // History of every write, backup and download (update, backup and erase: the rows above).
    {.name = "download_recorded",
     .flow = Flow::kDownload,
     .outcome = Outcome::kDownloaded,
     .message = "ダウンロードを完了しました.",
     .history = {{"download", "ok"}}},
    // Several devices: the first is used and shown; the others are never written.
    {.name = "several_devices_the_first_is_used",
     .flow = Flow::kUpdate,
     .devices = 2,
     .outcome = Outcome::kUpdated,
     .message = kUpdatedText,
     .romChanged = true,
     .backup = true,
     .history = {kBackupOk, kUpdateOk}},
};

class WindowSafeguardsTest : public WindowFlows, public ::testing::TestWithParam<SafeguardRow> {
 protected:
  WindowSafeguardsTest() : WindowFlows(std::string("safeguard-") + GetParam().name) {}

  // A small sysfs, /dev and mount table of the host; built as the system shows them.
  HostView MakeHost(Host host) {
    const fs::path root = dir_ / "host";
    const auto write = [](const fs::path& path, const std::string& text) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << text;
    };
    const auto addDisk = [&](int sg, const std::string& address, const std::string& vendor,
                             const std::string& model, const std::string& disk,
                             const std::string& number, const std::string& partition,
                             const std::string& partitionNumber) {
      const fs::path device = root / "sys/devices/platform/host0" / address;
      write(device / "vendor", vendor + std::string(8 - vendor.size(), ' ') + "\n");
      write(device / "model", model + std::string(16 - model.size(), ' ') + "\n");
      const std::string node = "sg" + std::to_string(sg);
      fs::create_directories(device / "scsi_generic" / node);
      fs::create_directories(root / "sys/class/scsi_generic" / node);
      fs::create_directory_symlink(device, root / "sys/class/scsi_generic" / node / "device");
      fs::create_directories(root / "sys/bus/scsi/devices");
      fs::create_directory_symlink(device, root / "sys/bus/scsi/devices" / address);
      write(device / "block" / disk / "dev", number + "\n");
      write(device / "block" / disk / partition / "dev", partitionNumber + "\n");
      write(device / "block" / disk / partition / "partition", "1\n");
      write(root / "dev" / node, "");
    };
    addDisk(0, "0:0:0:0", "ATA", "Samsung SSD 870", "sda", "8:0", "sda1", "8:1");
    addDisk(1, "0:0:1:0", "NAVIR", "QOR-720KX", "sdb", "8:16", "sdb1", "8:17");
    std::string mounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    if (host == Host::kDeviceMounted) {
      mounts += "30 22 8:17 / /media/user/QOR rw,nosuid shared:5 - vfat /dev/sdb1 rw\n";
    }
    write(root / "mountinfo", mounts);

    HostView view;
    view.places = [](const std::string&, const std::string& product) {
      return product == "QOR-720KX" ? std::vector<DiskPlace>{{"0:0:1:0", "/dev/sg1"}}
                                    : std::vector<DiskPlace>{};
    };
    // One device: the scan's count alone pairs it.
    view.held = [](const std::vector<DiskPlace>&) { return std::optional<std::vector<bool>>(); };
    view.system.sysRoot = (root / "sys").string();
    view.system.devRoot = (root / "dev").string();
    view.system.mountInfo = (root / "mountinfo").string();
    view.system.lockDirectory = (root / "run/lock/nvrscio").string();
    return view;
  }
};

TEST_P(WindowSafeguardsTest, EachSafeguardHolds) {
  const SafeguardRow& row = GetParam();
#ifdef _WIN32
  if (row.host != Host::kSystemsOwn && row.host != Host::kVolumeInUse) {
    GTEST_SKIP() << "mounts are read from sysfs";
  }
#endif
  QorDeviceConfig config;
  config.productCode = 0x1111;
  config.address.target = 1;
  if (row.noFlags) config.flagWord = 0;
  emulator::QorDevice& device = AddDevice(config);
  emulator::QorDevice* other = nullptr;
  if (row.devices > 1) {
    QorDeviceConfig second;
    second.productCode = 0x2222;
    second.address.target = 2;
    other = &AddDevice(second, 2);
  }
  if (row.fault) device.InjectFault(row.fault->first, row.fault->second);
  if (row.state == StateFolder::kBackupsPathIsAFile) {
    fs::create_directories(BackupDirectory().parent_path());
    std::ofstream(BackupDirectory()) << "not a folder";
  }
  if (row.host == Host::kVolumeInUse) devices_.Platform().Drive(1).lockRefused = true;
  std::optional<HostView> host;
  if (row.host != Host::kSystemsOwn && row.host != Host::kVolumeInUse) host = MakeHost(row.host);
  MainForm& form = Start(std::move(host));
  ASSERT_EQ(form.StartOutcome, Outcome::kDeviceReady);
  EXPECT_EQ(form.DeviceCount, row.devices);
  EXPECT_EQ(form.DpProductCodeLabel.text, "00001111");  // the device in use

  const Outcome outcome = RunFlow(row.flow, row.fileVersion, row.versionAnswers);
  EXPECT_EQ(outcome, row.outcome);
  EXPECT_TRUE(dialogs_.answers.empty()) << "a question was not asked";

  // The questions: the update's own, then the one naming both versions of both regions.
  if (row.flow == Flow::kUpdate) {
    ASSERT_EQ(dialogs_.questions.size(), 1 + row.versionAnswers.size());
    if (!row.versionAnswers.empty()) {
      const std::string version = FormatVersion(row.fileVersion);
      EXPECT_THAT(dialogs_.questions[1], HasSubstr("\tBIOS 1.00 --> " + version + "\n"));
      EXPECT_THAT(dialogs_.questions[1], HasSubstr("\tカードI/F 1.00 --> " + version + "\n"));
      EXPECT_THAT(dialogs_.questions[1],
                  HasSubstr(row.fileVersion == kSame ? "同じバージョン" : "古いバージョン"));
    }
  }

  // The backup: a new file in the state folder, the whole old ROM, named by the history.
  const std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), row.backup ? 1u : 0u);
  ExpectEveryBackupIsTheOldRom();
  std::string message = row.message;
  if (row.backup && !IsSuccess(row.outcome)) {
    message += "\n\n機器のＲＯＭのバックアップ: " + Utf8OfPath(backups[0]);
  }
  if (row.outcome == Outcome::kCancelled) {
    EXPECT_TRUE(dialogs_.messages.empty());
  } else {
    ASSERT_EQ(dialogs_.messages.size(), 1u);
    EXPECT_EQ(dialogs_.messages[0].text, message);
  }

  // The device: the flow's result, or as it was and sent nothing.
  const std::vector<std::uint8_t> rom(device.Rom().begin(), device.Rom().end());
  for (std::uint32_t a = 0; a < kRomSize; ++a) {
    std::uint8_t meant = old_[a];
    if (row.romChanged && row.flow == Flow::kUpdate && a >= kUpdateStart && a <= kUpdateEnd) {
      meant = NewByte(a);
    } else if (row.romChanged && row.flow == Flow::kErase && a < kEraseTop) {
      meant = 0xFF;
    }
    ASSERT_EQ(rom[a], meant) << std::hex << a;
  }
  if (NothingSentFor(row.outcome)) {
    EXPECT_FALSE(SentAnything(device));
  }
  if (other) {
    EXPECT_FALSE(SentAnything(*other));
    EXPECT_TRUE(std::equal(old_.begin(), old_.end(), other->Rom().begin()));
  }

  // Every commit is waited for and, unless the wait fails, read back: status reads and ROM
  // reads after it, whatever the flags say.
  const auto& commands = device.Commands();
  const auto commit = std::find_if(commands.rbegin(), commands.rend(),
                                   [](const auto& c) { return c.kind == CommandKind::kCommit; });
  if (commit != commands.rend()) {
    const auto after = [&](CommandKind kind) {
      return std::count_if(commands.rbegin(), commit,
                           [&](const auto& c) { return c.kind == kind; });
    };
    EXPECT_GT(after(CommandKind::kStatusRead), 0) << "the write was not waited for";
    if (IsSuccess(row.outcome) || row.outcome == Outcome::kMismatch) {
      EXPECT_GE(after(CommandKind::kRomRead),
                static_cast<std::ptrdiff_t>(device.Occurrences(CommandKind::kRomWrite)))
          << "the write was not read back";
    }
  }

  // The history: one record per write, backup and download, with its result.
  const std::vector<HistoryRecord> history = ReadHistory(HistoryFilePath()).records;
  std::vector<std::pair<std::string, std::string>> records;
  for (const HistoryRecord& record : history) records.emplace_back(record.operation, record.result);
  EXPECT_EQ(records, row.history);
  for (const HistoryRecord& record : history) {
    SCOPED_TRACE(record.operation);
    if (record.operation == "backup" && record.result == "ok") {
      ASSERT_FALSE(backups.empty());
      EXPECT_EQ(record.file, Utf8OfPath(backups[0]));
      EXPECT_EQ(record.fileSha256, Sha256OfFile(backups[0]));
    } else if (record.operation == "update" && !backups.empty()) {
      EXPECT_EQ(record.backup, Utf8OfPath(backups[0]));
    } else if (record.operation == "download") {
      EXPECT_EQ(record.file, Utf8OfPath(DownloadPath()));
      EXPECT_EQ(record.fileSha256, Sha256OfFile(DownloadPath()));
      const std::vector<std::uint8_t> saved = ReadBytes(DownloadPath());
      ASSERT_EQ(saved.size(), 256 + kRomSize);
      EXPECT_TRUE(std::equal(old_.begin(), old_.end(), saved.begin() + 256));
    } else if (record.operation == "erase") {
      EXPECT_THAT(record.range, HasSubstr("0002FFFF"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowSafeguardsTest, ::testing::ValuesIn(kSafeguardRows),
                         [](const ::testing::TestParamInfo<SafeguardRow>& info) {
                           return std::string(info.param.name);
                         });

// --- The command line's fault table, through the window's flows

// A fault as qor-emu's --fault arms it.
struct Armed {
  FaultTrigger trigger;
  Fault fault;
};
Armed At(CommandKind kind, std::uint64_t n, Fault fault) {
  return {FaultTrigger::Nth(kind, n), fault};
}
Armed From(CommandKind kind, std::uint64_t n, Fault fault) {
  return {FaultTrigger::From(kind, n), fault};
}
constexpr CommandKind kInfo = CommandKind::kInfoRead, kStatus = CommandKind::kStatusRead,
                      kRead = CommandKind::kRomRead, kWrite = CommandKind::kRomWrite,
                      kCommit = CommandKind::kCommit;

// The rows of tests/integration/cli_fault_test.cpp that the window's flows have (Verify is
// the command line's alone), under the same names, with the same qor-emu settings and their
// translation. The outcome is the window's: it differs from the command line's exit code
// where the window's safeguards differ (a device whose flags say it takes no updates is
// written all the same).
struct FaultRow {
  const char* name;
  Flow flow;
  const char* qorEmuFault;  // as qor-emu's --fault takes it, or empty
  std::optional<Armed> armed;
  Outcome outcome;
  const char* qorEmuDevice = "";  // qor-emu --device settings beside the ROM file
};

std::ostream& operator<<(std::ostream& os, const FaultRow& row) {
  return os << row.name;
}

// The device of a row, as qor-emu builds it from its --device settings.
QorDeviceConfig DeviceOf(const FaultRow& row) {
  QorDeviceConfig config;
  const std::string settings = row.qorEmuDevice;
  if (settings == "update=0") {
    config.flagWord &= ~emulator::kQorFlagUpdate;
  } else if (settings == "magic=bad") {
    config.infoMagic = 0;
  } else if (!settings.empty()) {
    ADD_FAILURE() << "no translation for --device " << settings;
  }
  return config;
}

const FaultRow kCliFaultRows[] = {
    // update with a backup: reads 1-32 are the ROM before the write, which is also the
    // backup, and 33-64 its read-back
    {"update_clean", Flow::kUpdate, "", std::nullopt, Outcome::kUpdated},
    {"update_info_busy_once", Flow::kUpdate, "kind=info-read,at=1,type=busy",
     At(kInfo, 1, Fault::Busy()), Outcome::kUpdated},
    {"update_info_short_once", Flow::kUpdate, "kind=info-read,at=1,type=short:0",
     At(kInfo, 1, Fault::ShortTransfer(0)), Outcome::kUpdated},
    {"update_info_always_short", Flow::kUpdate, "kind=info-read,from=1,type=short:0",
     From(kInfo, 1, Fault::ShortTransfer(0)), Outcome::kDeviceInfoMissing},
    {"update_info_host", Flow::kUpdate, "kind=info-read,from=1,type=host",
     From(kInfo, 1, Fault::HostFailure()), Outcome::kDeviceInfoMissing},
    {"update_backup_short_once", Flow::kUpdate, "kind=rom-read,at=3,type=short:16384",
     At(kRead, 3, Fault::ShortTransfer(16384)), Outcome::kUpdated},
    {"update_backup_always_short", Flow::kUpdate, "kind=rom-read,from=3,type=short:16384",
     From(kRead, 3, Fault::ShortTransfer(16384)), Outcome::kBackupFailed},
    {"update_backup_flip_once", Flow::kUpdate, "kind=rom-read,at=5,type=flip:100",
     At(kRead, 5, Fault::FlipByte(100)), Outcome::kUpdated},
    {"update_backup_busy_once", Flow::kUpdate, "kind=rom-read,at=2,type=busy",
     At(kRead, 2, Fault::Busy()), Outcome::kUpdated},
    {"update_backup_check", Flow::kUpdate, "kind=rom-read,at=3,type=check:3/11/00",
     At(kRead, 3, Fault::CheckCondition(0x3, 0x11, 0x00)), Outcome::kBackupFailed},
    {"update_backup_gone", Flow::kUpdate, "kind=rom-read,at=3,type=gone",
     At(kRead, 3, Fault::DeviceGone()), Outcome::kBackupFailed},
    {"update_readback_early_host", Flow::kUpdate, "kind=rom-read,at=35,type=host",
     At(kRead, 35, Fault::HostFailure()), Outcome::kReadFailed},
    {"update_write_host", Flow::kUpdate, "kind=rom-write,at=2,type=host",
     At(kWrite, 2, Fault::HostFailure()), Outcome::kWriteFailed},
    {"update_write_check", Flow::kUpdate, "kind=rom-write,at=2,type=check:5/24/00",
     At(kWrite, 2, Fault::CheckCondition(0x5, 0x24, 0x00)), Outcome::kWriteFailed},
    {"update_write_busy_once", Flow::kUpdate, "kind=rom-write,at=2,type=busy",
     At(kWrite, 2, Fault::Busy()), Outcome::kUpdated},
    {"update_write_gone", Flow::kUpdate, "kind=rom-write,at=4,type=gone",
     At(kWrite, 4, Fault::DeviceGone()), Outcome::kWriteFailed},
    {"update_commit_host", Flow::kUpdate, "kind=commit,at=1,type=host",
     At(kCommit, 1, Fault::HostFailure()), Outcome::kWriteFailed},
    {"update_commit_failure_bits", Flow::kUpdate, "kind=commit,at=1,type=status-bits:0x20000",
     At(kCommit, 1, Fault::StatusFailureBits(0x20000)), Outcome::kWriteNotCompleted},
    {"update_commit_never_finishes", Flow::kUpdate, "kind=commit,at=1,type=never-finish",
     At(kCommit, 1, Fault::NeverFinish()), Outcome::kWriteNotCompleted},
    {"update_poll_busy_once", Flow::kUpdate, "kind=status-read,at=2,type=busy",
     At(kStatus, 2, Fault::Busy()), Outcome::kUpdated},
    {"update_poll_short_once", Flow::kUpdate, "kind=status-read,at=1,type=short:0",
     At(kStatus, 1, Fault::ShortTransfer(0)), Outcome::kUpdated},
    {"update_poll_host_once", Flow::kUpdate, "kind=status-read,at=1,type=host",
     At(kStatus, 1, Fault::HostFailure()), Outcome::kUpdated},
    {"update_poll_host_always", Flow::kUpdate, "kind=status-read,from=1,type=host",
     From(kStatus, 1, Fault::HostFailure()), Outcome::kDeviceStateUnknown},
    {"update_readback_busy_once", Flow::kUpdate, "kind=rom-read,at=41,type=busy",
     At(kRead, 41, Fault::Busy()), Outcome::kUpdated},
    {"update_readback_flip_once", Flow::kUpdate, "kind=rom-read,at=43,type=flip:100",
     At(kRead, 43, Fault::FlipByte(100)), Outcome::kUpdated},
    {"update_readback_always_flipped", Flow::kUpdate, "kind=rom-read,from=41,type=flip:100",
     From(kRead, 41, Fault::FlipByte(100)), Outcome::kMismatch},
    {"update_readback_always_short", Flow::kUpdate, "kind=rom-read,from=41,type=short:16384",
     From(kRead, 41, Fault::ShortTransfer(16384)), Outcome::kReadFailed},
    {"update_readback_host", Flow::kUpdate, "kind=rom-read,at=45,type=host",
     At(kRead, 45, Fault::HostFailure()), Outcome::kReadFailed},
    {"update_device_takes_no_updates", Flow::kUpdate, "", std::nullopt, Outcome::kUpdated,
     "update=0"},
    {"update_device_without_magic", Flow::kUpdate, "", std::nullopt, Outcome::kDeviceInfoMissing,
     "magic=bad"},
    // download over an existing file
    {"download_clean", Flow::kDownload, "", std::nullopt, Outcome::kDownloaded},
    {"download_short_once", Flow::kDownload, "kind=rom-read,at=3,type=short:16384",
     At(kRead, 3, Fault::ShortTransfer(16384)), Outcome::kDownloaded},
    {"download_always_empty", Flow::kDownload, "kind=rom-read,from=1,type=short:0",
     From(kRead, 1, Fault::ShortTransfer(0)), Outcome::kReadFailed},
    {"download_condition_met_without_data", Flow::kDownload, "kind=rom-read,from=1,type=status:04",
     From(kRead, 1, Fault::StatusOnly(0x04)), Outcome::kReadFailed},
    {"download_flip_once", Flow::kDownload, "kind=rom-read,at=5,type=flip:100",
     At(kRead, 5, Fault::FlipByte(100)), Outcome::kDownloaded},
    {"download_busy_once", Flow::kDownload, "kind=rom-read,at=3,type=busy",
     At(kRead, 3, Fault::Busy()), Outcome::kDownloaded},
    {"download_host", Flow::kDownload, "kind=rom-read,at=3,type=host",
     At(kRead, 3, Fault::HostFailure()), Outcome::kReadFailed},
    {"download_gone", Flow::kDownload, "kind=rom-read,at=7,type=gone",
     At(kRead, 7, Fault::DeviceGone()), Outcome::kReadFailed},
    {"download_info_always_short", Flow::kDownload, "kind=info-read,from=1,type=short:0",
     From(kInfo, 1, Fault::ShortTransfer(0)), Outcome::kDeviceInfoMissing},
    // erase, read back
    {"erase_clean", Flow::kErase, "", std::nullopt, Outcome::kErased},
    {"erase_info_busy_once", Flow::kErase, "kind=info-read,at=1,type=busy",
     At(kInfo, 1, Fault::Busy()), Outcome::kErased},
    {"erase_info_host", Flow::kErase, "kind=info-read,from=1,type=host",
     From(kInfo, 1, Fault::HostFailure()), Outcome::kDeviceInfoMissing},
    {"erase_write_host", Flow::kErase, "kind=rom-write,at=2,type=host",
     At(kWrite, 2, Fault::HostFailure()), Outcome::kEraseFailed},
    {"erase_write_check", Flow::kErase, "kind=rom-write,at=3,type=check:5/24/00",
     At(kWrite, 3, Fault::CheckCondition(0x5, 0x24, 0x00)), Outcome::kEraseFailed},
    {"erase_commit_failure_bits", Flow::kErase, "kind=commit,at=1,type=status-bits:0x10000",
     At(kCommit, 1, Fault::StatusFailureBits(0x10000)), Outcome::kEraseNotCompleted},
    {"erase_poll_busy_once", Flow::kErase, "kind=status-read,at=2,type=busy",
     At(kStatus, 2, Fault::Busy()), Outcome::kErased},
    {"erase_readback_always_flipped", Flow::kErase, "kind=rom-read,from=1,type=flip:100",
     From(kRead, 1, Fault::FlipByte(100)), Outcome::kEraseMismatch},
    {"erase_readback_host", Flow::kErase, "kind=rom-read,at=1,type=host",
     At(kRead, 1, Fault::HostFailure()), Outcome::kReadFailed},
    {"erase_device_takes_no_updates", Flow::kErase, "", std::nullopt, Outcome::kErased, "update=0"},
};

class WindowFaultTest : public WindowFlows, public ::testing::TestWithParam<FaultRow> {
 protected:
  WindowFaultTest() : WindowFlows(std::string("fault-") + GetParam().name) {}
};

// Whatever the fault, the flow ends done and checked, or failed with the device and every
// file as they were (or with the backup to restore).
TEST_P(WindowFaultTest, EndsDoneAndCheckedOrWithNothingLost) {
  const FaultRow& row = GetParam();
  emulator::QorDevice& device = AddDevice(DeviceOf(row));
  if (row.armed) device.InjectFault(row.armed->trigger, row.armed->fault);
  const std::string sentinel = "a file that was here before";
  if (row.flow == Flow::kDownload) std::ofstream(DownloadPath(), std::ios::binary) << sentinel;
  Start();
  const Outcome outcome = RunFlow(row.flow);
  EXPECT_EQ(outcome, row.outcome);
  ExpectOneMessageOf(outcome);
  if (row.armed) {
    EXPECT_GE(device.Occurrences(row.armed->trigger.kind), row.armed->trigger.first)
        << "the fault was never met";
  }

  const std::vector<std::uint8_t> rom(device.Rom().begin(), device.Rom().end());
  ASSERT_EQ(rom.size(), kRomSize);
  ExpectNoCommitAfterAFailedChunk(device.Commands());
  const bool sent = SentAnything(device);
  if (NothingSentFor(outcome)) {
    EXPECT_FALSE(sent);
  }
  switch (row.flow) {
    case Flow::kUpdate:
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        const bool inRange = a >= kUpdateStart && a <= kUpdateEnd;
        if (!inRange) {
          ASSERT_EQ(rom[a], old_[a]) << "outside the range at " << std::hex << a;
        }
        if (inRange && IsSuccess(outcome)) {
          ASSERT_EQ(rom[a], NewByte(a)) << std::hex << a;
        }
      }
      ExpectEveryBackupIsTheOldRom();
      // Nothing is sent before the backup is saved.
      if (sent) {
        EXPECT_EQ(Backups().size(), 1u);
      }
      break;
    case Flow::kDownload: {
      const std::vector<std::uint8_t> file = ReadBytes(DownloadPath());
      if (IsSuccess(outcome)) {
        ASSERT_EQ(file.size(), 256 + kRomSize);
        EXPECT_TRUE(std::equal(rom.begin(), rom.end(), file.begin() + 256))
            << "the file is not the device's ROM";
      } else {
        EXPECT_EQ(std::string(file.begin(), file.end()), sentinel);
      }
      EXPECT_FALSE(sent);
      EXPECT_EQ(rom, old_);
      break;
    }
    case Flow::kErase:
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        if (a >= kEraseTop) {
          ASSERT_EQ(rom[a], old_[a]) << "outside the blocks at " << std::hex << a;
        }
        if (a < kEraseTop && IsSuccess(outcome)) {
          ASSERT_EQ(rom[a], 0xFF) << std::hex << a;
        }
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(CliRows, WindowFaultTest, ::testing::ValuesIn(kCliFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

#ifdef ROMTOOL_TEST_QOR_EMU_OPTIONS
// The translations are qor-emu's own reading of the same settings.
TEST(WindowFaultRows, ArmWhatQorEmuArms) {
  for (const FaultRow& row : kCliFaultRows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.armed.has_value(), *row.qorEmuFault != '\0');
    if (row.armed) {
      const emulator::FaultOption option = emulator::ParseFaultOption(row.qorEmuFault);
      EXPECT_EQ(option.trigger.kind, row.armed->trigger.kind);
      EXPECT_EQ(option.trigger.first, row.armed->trigger.first);
      EXPECT_EQ(option.trigger.count, row.armed->trigger.count);
      const Fault& mine = row.armed->fault;
      EXPECT_EQ(option.fault.type, mine.type);
      EXPECT_EQ(option.fault.senseKey, mine.senseKey);
      EXPECT_EQ(option.fault.asc, mine.asc);
      EXPECT_EQ(option.fault.ascq, mine.ascq);
      EXPECT_EQ(option.fault.status, mine.status);
      EXPECT_EQ(option.fault.mask, mine.mask);
      EXPECT_EQ(option.fault.value, mine.value);
      EXPECT_EQ(option.fault.latency, mine.latency);
    }
    const std::string device =
        std::string("rom=dev.rom") + (*row.qorEmuDevice ? std::string(",") + row.qorEmuDevice : "");
    const QorDeviceConfig emu = emulator::ParseDeviceOption(device).config;
    const QorDeviceConfig mine = DeviceOf(row);
    EXPECT_EQ(emu.flagWord, mine.flagWord);
    EXPECT_EQ(emu.infoMagic, mine.infoMagic);
  }
}
#endif

}  // namespace
