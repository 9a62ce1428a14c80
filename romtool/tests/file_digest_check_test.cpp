// A file approved by its SHA-256: the digest of the bytes loaded (which is the whole file's),
// the operator's form of a digest, and the engine's refusal of any other file, before any
// command of the operation reaches the device. The real engine and library logic on an
// in-process emulated device, whose record of commands shows what was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/in_process_devices.h"
#include "engine.h"
#include "file_digest.h"
#include "history.h"
#include "progress.h"
#include "qor720kx.h"
#include "romfile.h"

namespace {

namespace fs = std::filesystem;
using emulator::CommandKind;

constexpr std::uint32_t kRomSize = 0x80000;
// The file covers 0x8000..0x27FFF at version 1.01 (the device has 1.00).
constexpr std::uint32_t kStart = 0x08000, kEnd = 0x27FFF, kNewer = 0x00010001;

std::uint8_t OldByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 7 + 3 + (a >> 11));
}
std::uint8_t NewByte(std::uint32_t a, std::uint8_t salt) {
  return static_cast<std::uint8_t>(a * 13 + salt + (a >> 9));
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

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// One device on drive 1 at 0:0:1:0, its ROM OldByte; the test's own state folder.
class FileDigestCheck : public ::testing::Test {
 protected:
  FileDigestCheck() {
    g_clock = &devices_.Clock();
    SetSleepFunction(AdvanceClock);
    dir_ = fs::temp_directory_path() /
           ("file-digest-check-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
    device_ = &devices_.Add(config, 1);
    std::vector<std::uint8_t> old;
    for (std::uint32_t a = 0; a < kRomSize; ++a) old.push_back(OldByte(a));
    EXPECT_TRUE(device_->WriteRom(0, old));
    devices_.Attach();
  }
  ~FileDigestCheck() override {
    SetSleepFunction(nullptr);
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  // A session on the device, as a write opens it.
  std::unique_ptr<DeviceSession> Open() {
    auto session = std::make_unique<DeviceSession>();
    HostView host;
    host.places = [](const std::string&, const std::string& product) {
      return product == "QOR-720KX" ? std::vector<DiskPlace>{{"0:0:1:0", "/dev/sg1"}}
                                    : std::vector<DiskPlace>{};
    };
    // One device: the scan's count alone pairs it.
    host.held = [](const std::vector<DiskPlace>&) { return std::optional<std::vector<bool>>(); };
    session->SetHost(host);
    SessionRequest request;
    request.refuseToGuess = true;
    EXPECT_EQ(session->Open(request), Outcome::kDeviceReady);
    return session;
  }

  // A file for the device with NewByte(salt) over its range, and `trailer` after its body.
  fs::path MakeFile(const std::string& name, std::uint8_t salt, const std::string& trailer = "") {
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
    for (std::uint32_t a = 0; a < kRomSize; ++a) (*image)[a] = NewByte(a, salt);
    NullProgress progress;
    const fs::path path = dir_ / name;
    EXPECT_EQ(SaveRomFile(path, header, *image, progress), 0);
    if (!trailer.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << trailer;
    return path;
  }

  // The device's ROM holds the file of `salt` over its range, and its own bytes elsewhere.
  ::testing::AssertionResult RomHolds(std::optional<std::uint8_t> salt) {
    const std::span<const std::uint8_t> rom = device_->Rom();
    for (std::uint32_t a = 0; a < kRomSize; ++a) {
      const bool inFile = salt && a >= kStart && a <= kEnd;
      const std::uint8_t expected = inFile ? NewByte(a, *salt) : OldByte(a);
      if (rom[a] != expected) {
        return ::testing::AssertionFailure() << "ROM byte " << std::hex << a << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  Safeguards Guards(const std::string& expected) const {
    Safeguards guards;
    guards.backupDirectory = dir_ / "backups";
    guards.expectedSha256 = expected;
    return guards;
  }

  emulator::InProcessDevices devices_;
  emulator::QorDevice* device_ = nullptr;
  fs::path dir_;
  Observer observer_;
};

TEST(Sha256Text, SixtyFourHexDigitsOfEitherCaseAndNothingElse) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(ParseSha256(digest), digest);
  EXPECT_EQ(ParseSha256(Upper(digest)), digest);
  EXPECT_EQ(ParseSha256("Ba7816BF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD"),
            digest);
  // Built by appending: GCC 12 at -O3 warns falsely on "literal" + string.
  const auto joined = [](std::string head, const std::string& tail) { return head.append(tail); };
  const std::string bad[] = {
      "",
      digest.substr(1),                    // 63 digits
      joined(digest, "0"),                 // 65
      joined("0x", digest.substr(2)),      // a prefix
      joined(" ", digest.substr(1)),       // a space
      joined(digest.substr(0, 63), "\n"),  // a line feed
      joined(digest.substr(0, 63), "g"),   // not hex
      std::string(64, '-'),                //
      joined(joined(digest.substr(0, 32), std::string(1, '\0')), digest.substr(33)),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSha256(text), std::nullopt);
  }
  EXPECT_EQ(Sha256Of(std::span<const std::uint8_t>()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// What an operator runs sha256sum on is the file; the engine hashes the bytes it loaded.
// The two agree, also for a file that holds bytes beyond its body.
TEST_F(FileDigestCheck, TheDigestOfTheLoadedBytesIsTheWholeFiles) {
  for (const std::string trailer : {"", "a signature the loader never reads"}) {
    SCOPED_TRACE(trailer);
    const fs::path path = MakeFile("f.zfw", 1, trailer);
    RomFileHeader header{};
    auto image = std::make_unique<RomImage>();
    NullProgress progress;
    std::vector<std::uint8_t> rest;
    ASSERT_EQ(LoadRomFile(path, header, *image, progress, &rest), kRomFileOk);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), trailer);
    const std::optional<std::string> whole = Sha256OfFile(path);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(Sha256OfLoadedRomFile(header, *image, rest), whole);
    // A byte of the body changed in memory is a different file.
    (*image)[kStart + 5] ^= 1;
    EXPECT_NE(Sha256OfLoadedRomFile(header, *image, rest), whole);
  }
}

// Each case through the engine: a match writes; a mismatch refuses before any command of
// the update, makes no backup and records nothing.
TEST_F(FileDigestCheck, UpdateWritesOnlyTheApprovedFile) {
  struct Case {
    const char* what;
    int digest;  // 0: none; 1: the file's, lower case; 2: upper case; 3: another file's
    Outcome outcome;
  };
  const Case cases[] = {
      {"no digest asked", 0, Outcome::kUpdated},
      {"lower case", 1, Outcome::kUpdated},
      {"upper case", 2, Outcome::kUpdated},
      {"another file's digest", 3, Outcome::kFileDigestMismatch},
  };
  const fs::path other = MakeFile("other.zfw", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "state");
    fs::remove_all(dir_ / "backups");
    ASSERT_TRUE(device_->WriteRom(0, [] {
      std::vector<std::uint8_t> old;
      for (std::uint32_t a = 0; a < kRomSize; ++a) old.push_back(OldByte(a));
      return old;
    }()));
    const fs::path path = MakeFile("new.zfw", 1);
    const std::string digest = *Sha256OfFile(path);
    const std::string asked = c.digest == 0   ? ""
                              : c.digest == 1 ? digest
                              : c.digest == 2 ? Upper(digest)
                                              : *Sha256OfFile(other);
    // The front end's parse, then the engine.
    const std::string expected = asked.empty() ? "" : ParseSha256(asked).value();
    const std::unique_ptr<DeviceSession> session = Open();
    FirmwareEngine engine(*session);
    const std::size_t sentBefore = device_->Commands().size();
    const std::uint64_t writesBefore = device_->Occurrences(CommandKind::kRomWrite);

    LoadedFile file;
    const Outcome loaded = engine.Load(path, file, observer_, Guards(expected));
    EXPECT_EQ(file.sha256, digest);
    if (c.outcome == Outcome::kFileDigestMismatch) {
      EXPECT_EQ(loaded, Outcome::kFileDigestMismatch);
      // A front end that goes on all the same is refused by the update itself.
      const OperationReport report = engine.Update(file, Guards(expected), observer_);
      EXPECT_EQ(report.outcome, Outcome::kFileDigestMismatch);
      EXPECT_EQ(device_->Commands().size(), sentBefore) << "a command was sent";
      EXPECT_EQ(device_->Occurrences(CommandKind::kRomWrite), writesBefore);
      EXPECT_TRUE(report.backup.empty());
      EXPECT_FALSE(fs::exists(dir_ / "backups") && !fs::is_empty(dir_ / "backups"));
      EXPECT_FALSE(fs::exists(HistoryFilePath()));
      EXPECT_TRUE(RomHolds(std::nullopt));
      continue;
    }
    ASSERT_EQ(loaded, Outcome::kLoaded);
    const OperationReport report = engine.Update(file, Guards(expected), observer_);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_TRUE(RomHolds(1));
    // The history names what was written by the digest that was checked.
    const HistoryRead history = ReadHistory(HistoryFilePath());
    ASSERT_EQ(history.records.size(), 2u);
    EXPECT_EQ(history.records[1].fileSha256, digest);
  }
}

// The check is made on the bytes loaded: a file replaced on disk after its load does not
// change what is written, what its digest was, or what a verify compares with.
TEST_F(FileDigestCheck, AFileChangedAfterItsLoadIsNotWhatIsWrittenOrCompared) {
  const fs::path path = MakeFile("new.zfw", 1);
  const std::string approved = *Sha256OfFile(path);
  const std::unique_ptr<DeviceSession> session = Open();
  FirmwareEngine engine(*session);
  LoadedFile file;
  ASSERT_EQ(engine.Load(path, file, observer_, Guards(approved)), Outcome::kLoaded);
  fs::remove(path);
  fs::copy_file(MakeFile("other.zfw", 9), path);
  ASSERT_NE(Sha256OfFile(path), approved);

  EXPECT_EQ(engine.Update(file, Guards(approved), observer_).outcome, Outcome::kUpdated);
  EXPECT_TRUE(RomHolds(1));
  EXPECT_EQ(engine.Verify(file, observer_, Guards(approved)).outcome, Outcome::kUpdated);
  // Loaded again, the file on disk is another one.
  LoadedFile again;
  EXPECT_EQ(engine.Load(path, again, observer_, Guards(approved)), Outcome::kFileDigestMismatch);
}

TEST_F(FileDigestCheck, VerifyComparesOnlyTheApprovedFile) {
  const fs::path path = MakeFile("new.zfw", 1);
  const std::string digest = *Sha256OfFile(path);
  const std::string wrong = *Sha256OfFile(MakeFile("other.zfw", 9));
  const std::unique_ptr<DeviceSession> session = Open();
  FirmwareEngine engine(*session);
  LoadedFile file;
  ASSERT_EQ(engine.Load(path, file, observer_), Outcome::kLoaded);
  const std::size_t sentBefore = device_->Commands().size();
  EXPECT_EQ(engine.Verify(file, observer_, Guards(wrong)).outcome, Outcome::kFileDigestMismatch);
  EXPECT_EQ(device_->Commands().size(), sentBefore) << "the ROM was read";
  // The device holds its old ROM: the approved file does not match it.
  EXPECT_EQ(engine.Verify(file, observer_, Guards(digest)).outcome, Outcome::kMismatch);
  EXPECT_GT(device_->Occurrences(CommandKind::kRomRead), 0u);
}

}  // namespace
