// The per-slot mutex across real processes: the library logic on the emulated platform,
// with the Linux lock-file mutexes in a directory of the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "library_fixture.h"
#include "linux/linux_platform.h"

namespace nvrtest {
namespace {

// Emulated drives, real named mutexes. LinuxPlatform's handles are small numbers and the
// emulated ones start at 0x100, so each call can tell whose handle it gets.
class RealMutexPlatform final : public emulator::EmulatedPlatform {
 public:
  RealMutexPlatform(emulator::ManualClock& clock, const std::string& lockDirectory)
      : EmulatedPlatform(clock), real_(lockDirectory) {}

  nvr::Handle OpenNamedMutex(const char* name) override { return real_.OpenNamedMutex(name); }
  nvr::Handle CreateNamedMutex(const char* name) override { return real_.CreateNamedMutex(name); }
  bool TryTakeMutex(nvr::Handle mutex) override { return real_.TryTakeMutex(mutex); }
  void ReleaseMutex(nvr::Handle mutex) override { real_.ReleaseMutex(mutex); }
  void CloseHandle(nvr::Handle handle) override {
    if (handle < 0x100) {
      real_.CloseHandle(handle);
    } else {
      EmulatedPlatform::CloseHandle(handle);
    }
  }

 private:
  nvr::linux_sg::LinuxPlatform real_;
};

class CrossProcessTest : public ::testing::Test {
 protected:
  CrossProcessTest() {
    char pattern[] = "/tmp/nvrscio-locks-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    platform_ = std::make_unique<RealMutexPlatform>(clock_, directory_ + "/nvrscio");
  }
  ~CrossProcessTest() override {
    nvr::DetachBackend();
    nvr::ResetLibraryState();
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    std::filesystem::remove_all(directory_);
  }

  // Starts a process that takes the named mutex and keeps it until killed.
  void HoldInAnotherProcess(const char* name) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      nvr::linux_sg::LinuxPlatform platform(directory_ + "/nvrscio");
      const nvr::Handle mutex = platform.CreateNamedMutex(name);
      const char taken = mutex != nvr::kNullHandle && platform.TryTakeMutex(mutex) ? 'y' : 'n';
      (void)!::write(ready[1], &taken, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(taken, 'y');
  }

  void KillHolder() {
    ASSERT_EQ(::kill(holder_, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder_, nullptr, 0), holder_);
    holder_ = 0;
  }

  std::string directory_;
  emulator::ManualClock clock_;
  std::unique_ptr<RealMutexPlatform> platform_;
  ScriptedTarget device_;
  pid_t holder_ = 0;
};

TEST_F(CrossProcessTest, HeldMutexAnswersBusyUntilItsHolderDies) {
  platform_->AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  nvr::AttachBackend(*platform_);
  ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/nvrscio/mutexSptiIo%2FQOR-MTX%2FDevice0"));
  EXPECT_EQ(std::filesystem::status(directory_ + "/nvrscio").permissions(),
            std::filesystem::perms::all | std::filesystem::perms::sticky_bit);

  HoldInAnotherProcess("mutexSptiIo/QOR-MTX/Device0");
  const std::size_t sent = device_.received().size();
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);
  EXPECT_EQ(device_.received().size(), sent);
  EXPECT_EQ(platform_->SleptMs(), 0u);

  // The kernel drops the dead holder's lock: the mutex is free again.
  KillHolder();
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
  EXPECT_EQ(device_.received().size(), sent + 1);
}

TEST_F(CrossProcessTest, ScanMeetingAHeldMutexRetriesThenSkips) {
  platform_->AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  HoldInAnotherProcess("mutexSptiIo/QOR-MTX/Device0");
  nvr::AttachBackend(*platform_);
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 0);
  EXPECT_EQ(platform_->SleptMs(), 16000u);
  EXPECT_TRUE(device_.received().empty());
  KillHolder();
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
}

}  // namespace
}  // namespace nvrtest
