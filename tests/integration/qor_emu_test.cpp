// The qor-emu program as a user runs it: options, exit status, the log, the ROM files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Result {
  int status;
  std::string output;  // standard output and error together
};

Result QorEmu(const std::string& arguments) {
  const std::string command = std::string(QOR_EMU) + " " + arguments + " 2>&1";
  Result result{-1, {}};
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class QorEmuTest : public ::testing::Test {
 protected:
  QorEmuTest() {
    dir_ = fs::temp_directory_path() / ("qor-emu-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~QorEmuTest() override { fs::remove_all(dir_); }

  // Writes a 32 KiB chunk of `fill` and its checksum list, for sg_raw.
  void MakeChunk(char fill) {
    std::ofstream(dir_ / "chunk", std::ios::binary) << std::string(0x8000, fill);
    std::ofstream(dir_ / "list", std::ios::binary)
        << static_cast<char>((static_cast<unsigned char>(fill) * 0x8000) & 0xFF) << '\0';
  }

  fs::path dir_;
};

const char* kWriteChunkAt0x10000 =
    "sg_raw -s 32768 -i chunk /dev/sg0 3b 04 00 01 00 00 00 80 00 00 && "
    "sg_raw -s 2 -i list /dev/sg0 3b 05 00 00 00 00 00 00 02 00";

TEST_F(QorEmuTest, ExitsWithTheCommandsStatus) {
  EXPECT_EQ(QorEmu("-- sh -c 'exit 7'").status, 7);
  EXPECT_EQ(QorEmu("-- true").status, 0);
}

TEST_F(QorEmuTest, KillsACommandThatOutlivesTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  const Result r = QorEmu("--timeout 1 -- sleep 30");
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_THAT(r.output, HasSubstr("killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(QorEmuTest, RefusesBadOptionsWithAReason) {
  const Result device = QorEmu("--device model=9 -- true");
  EXPECT_EQ(device.status, 2);
  EXPECT_THAT(device.output, HasSubstr("model is 720, 508 or other"));
  const Result fault = QorEmu("--fault device=1,type=busy -- true");
  EXPECT_EQ(fault.status, 2);
  EXPECT_THAT(fault.output, HasSubstr("there are 1"));
  EXPECT_NE(QorEmu("").status, 0);  // no command
}

TEST_F(QorEmuTest, SeveralDevicesWithTheirOwnIdentities) {
  const Result r = QorEmu(
      "--device address=0:0:1:0 --device model=508,sg=3 --device model=other,sg=5 -- "
      "sh -c 'sg_inq /dev/sg3; sg_inq /dev/sg5; sg_inq /dev/sg0'");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("QOR-508"));
  EXPECT_THAT(r.output, HasSubstr("OTHERCO"));
  EXPECT_THAT(r.output, HasSubstr("QOR-720KX"));
}

std::string Devices(int count) {
  std::string options;
  for (int i = 0; i < count; ++i) options += "--device model=508 ";
  return options;
}

TEST_F(QorEmuTest, TakesAsManyDevicesAsAScanReaches) {
  // Every drive a scan covers, /dev/sg0 to /dev/sg30, each with a disk of its own.
  const Result all = QorEmu(Devices(31) +
                            "-- sh -c 'sg_inq /dev/sg30 && ls /sys/class/scsi_generic/sg30/device/"
                            "block /sys/class/scsi_generic/sg16/device/block && "
                            "cat /sys/class/block/sdae/dev /sys/class/block/sdq/dev'");
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_THAT(all.output, HasSubstr("QOR-508"));
  EXPECT_THAT(all.output, HasSubstr("sdae"));
  EXPECT_THAT(all.output, HasSubstr("65:224"));  // sdae, as the sd driver numbers it
  EXPECT_THAT(all.output, HasSubstr("65:0"));    // sdq

  // More are refused with a reason, however many (this once spun forever looking for a
  // free address), and nothing runs.
  for (int count : {32, 300}) {
    SCOPED_TRACE(count);
    const Result more = QorEmu(Devices(count) + "-- touch " + (dir_ / "ran").string());
    EXPECT_EQ(more.status, 2);
    EXPECT_THAT(more.output, HasSubstr("reaches only 31"));
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
  }
}

// What the kernel does and umockdev does not, at the SG_IO boundary.
TEST_F(QorEmuTest, OnlyTheDevicesNodesExistAndTheQueueLimitsATransfer) {
  const Result r = QorEmu(
      "--device sg=2 -- sh -c 'ls /dev/sg0 /dev/sg3 /dev/sda1 2>/dev/null; echo listed; ls "
      "/dev/sg2 /dev/sda && cat /sys/class/scsi_generic/sg2/device/block/sda/queue/"
      "max_hw_sectors_kb; sg_raw -r 122880 /dev/sg2 3c 02 a0 00 00 00 01 e0 00 00 >/dev/null "
      "2>&1; echo at=$?; sg_raw -r 123392 /dev/sg2 3c 02 a0 00 00 00 01 e2 00 00 >/dev/null "
      "2>&1; echo above=$?'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("listed\n/dev/sda\n/dev/sg2\n120"));
  EXPECT_THAT(r.output, HasSubstr("at=0\n"));        // 120 KiB moves
  EXPECT_THAT(r.output, Not(HasSubstr("above=0")));  // a sector more fails (EINVAL)
}

// A command that outlives the request's time-out comes back at the time-out as DID_TIME_OUT,
// with no data; the device is reset and answers the next one after a while.
TEST_F(QorEmuTest, ARequestsTimeOutIsKeptAndTheDeviceIsReset) {
  const Result r = QorEmu(
      "--fault kind=inquiry,at=1,type=slow:4000 -- sh -c 'a=$(date +%s%N); sg_raw -t 1 -r 36 "
      "/dev/sg0 12 00 00 00 24 00; echo first=$?; b=$(date +%s%N); sg_raw -r 36 /dev/sg0 12 00 00 "
      "00 24 00; echo second=$?; c=$(date +%s%N); echo took $(( (b - a) / 1000000 )) $(( (c - b) "
      "/ 1000000 ))'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("DID_TIME_OUT"));
  EXPECT_THAT(r.output, Not(HasSubstr("first=0")));
  EXPECT_THAT(r.output, HasSubstr("second=0"));
  EXPECT_THAT(r.output, HasSubstr("QOR-720KX"));  // the second answer
  unsigned first = 0, second = 0;
  const auto at = r.output.find("took ");
  ASSERT_NE(at, std::string::npos);
  std::sscanf(r.output.c_str() + at, "took %u %u", &first, &second);
  EXPECT_LT(first, 3500u);   // at the time-out, not the answer's 4 s
  EXPECT_GE(second, 1000u);  // the reset
}

TEST_F(QorEmuTest, RefusesRomSizesNoDeviceHas) {
  const Result r = QorEmu("--device size=0x99999999 -- touch " + (dir_ / "ran").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.output, HasSubstr("size=0x99999999"));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(QorEmuTest, RomFileKeepsTheRomBetweenRunsAndTheLogRecordsCommands) {
  MakeChunk('\x5A');
  const std::string rom = (dir_ / "device.rom").string();
  const std::string log = (dir_ / "commands.log").string();
  const std::string out = (dir_ / "final.rom").string();
  const Result write =
      QorEmu("--device rom=" + rom + " --log " + log + " --rom-out " + out + " -- sh -c 'cd " +
             dir_.string() + " && " + kWriteChunkAt0x10000 + "'");
  ASSERT_EQ(write.status, 0) << write.output;
  const std::string image = ReadFile(rom);
  ASSERT_EQ(image.size(), 0x80000u);
  EXPECT_EQ(image.substr(0x10000, 0x8000), std::string(0x8000, '\x5A'));
  EXPECT_EQ(image[0xFFFF], '\xFF');
  EXPECT_EQ(ReadFile(out), image);
  const std::string lines = ReadFile(log);
  EXPECT_THAT(
      lines,
      HasSubstr("kind=rom-write cdb=3B 04 00 01 00 00 00 80 00 00 dir=out len=32768 locked=no"));
  EXPECT_THAT(lines, HasSubstr("kind=commit"));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("violation")));

  // A second run starts from the saved ROM.
  const Result read = QorEmu("--device rom=" + rom + " -- sh -c 'cd " + dir_.string() +
                             " && sg_raw -r 32768 -o back /dev/sg0 3c 02 a0 01 00 00 00 80 00 00'");
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(ReadFile(dir_ / "back"), std::string(0x8000, '\x5A'));
}

TEST_F(QorEmuTest, InjectedFaultsReachTheClient) {
  const Result r = QorEmu(
      "--fault kind=info-read,type=check:5/24/00 -- "
      "sg_raw -r 128 /dev/sg0 3c 02 04 00 10 00 00 00 80 00");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("Illegal Request"));
}

TEST_F(QorEmuTest, NoisyBlocksCountTheirReads) {
  // Each block read twice: they differ in the counter word only.
  const Result r = QorEmu("--device noisy-blocks=1 -- sh -c 'cd " + dir_.string() +
                          " && for n in 1 2; do"
                          " sg_raw -r 128 -o info$n /dev/sg0 3c 02 04 00 10 00 00 00 80 00 &&"
                          " sg_raw -r 128 -o status$n /dev/sg0 3c 02 04 00 10 80 00 00 80 00;"
                          " done'");
  ASSERT_EQ(r.status, 0) << r.output;
  struct Case {
    const char* file;
    std::size_t counter;
  };
  for (const Case& c : {Case{"info", 0x14}, Case{"status", 0x0C}}) {
    SCOPED_TRACE(c.file);
    std::string first = ReadFile(dir_ / (std::string(c.file) + "1"));
    std::string second = ReadFile(dir_ / (std::string(c.file) + "2"));
    ASSERT_EQ(first.size(), 128u);
    ASSERT_EQ(second.size(), 128u);
    EXPECT_EQ(first.substr(c.counter, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(second.substr(c.counter, 4), std::string("\x02\0\0\0", 4));
    second.replace(c.counter, 4, first.substr(c.counter, 4));
    EXPECT_EQ(first, second);
  }
}

// Holds the flock of a file in the machine's own lock directory, as a program on a real
// device would hold its device's mutex.
class HeldLockFile {
 public:
  explicit HeldLockFile(const std::string& name) {
    ::mkdir("/run/lock/nvrscio", 01777);
    path_ = "/run/lock/nvrscio/" + name;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLockFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool held() const { return held_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// Each run's mutexes are its own by either way: its own mount namespace, or (where the
// system allows none) the preloaded shim.
class QorEmuIsolationTest : public QorEmuTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (*GetParam()) {
      ::setenv("QOR_EMU_ISOLATION", GetParam(), 1);
    } else {
      ::unsetenv("QOR_EMU_ISOLATION");
    }
  }
  void TearDown() override { ::unsetenv("QOR_EMU_ISOLATION"); }
};

INSTANTIATE_TEST_SUITE_P(Ways, QorEmuIsolationTest, ::testing::Values("", "preload"),
                         [](const auto& info) {
                           return std::string(*info.param ? info.param : "namespace");
                         });

TEST_P(QorEmuIsolationTest, EachRunHasNamedMutexesOfItsOwn) {
  // A name of this test's own, so that nothing else on the machine holds it.
  const std::string name = "qor-emu-test-" + std::to_string(::getpid());
  HeldLockFile outside(name);
  ASSERT_TRUE(outside.held());
  const std::string take = "flock -n /run/lock/nvrscio/" + name;

  // The machine's holder does not reach a run ...
  const Result inside = QorEmu("-- " + take + " true");
  EXPECT_EQ(inside.status, 0) << inside.output;

  // ... nor does one run reach another running beside it: the first holds the name for
  // seconds while the second takes it.
  const std::string marker = (dir_ / "first-holds").string();
  Result first;
  std::thread firstRun(
      [&] { first = QorEmu("-- " + take + " sh -c 'touch " + marker + "; sleep 3'"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool firstStarted = fs::exists(marker);
  const Result second = QorEmu("-- " + take + " true");
  firstRun.join();
  ASSERT_TRUE(firstStarted) << first.output;
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(second.status, 0) << second.output;

  // Within one run, its processes share them: a second taker meets the first.
  const Result shared =
      QorEmu("-- sh -c '" + take + " sleep 3 & sleep 1; " + take + " true; s=$?; wait; exit $s'");
  EXPECT_EQ(shared.status, 1) << shared.output;
}

}  // namespace
