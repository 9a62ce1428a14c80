// The per-slot mutex across real processes: the library logic on the emulated platform,
// with the Linux lock-file mutexes in a directory of the test's own.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

  bool MutexNameFits(const char* name) override { return real_.MutexNameFits(name); }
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
            static_cast<std::filesystem::perms>(0755));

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

TEST_F(CrossProcessTest, AQualifierIsTakenExactlyWhenEveryLockFileNameFits) {
  // Lock-file names are at most 255 bytes; "/" takes three ("%2F"). The longest name a
  // scan gives ends "%2FDevice30".
  struct Case {
    std::string qualifier;
    bool fits;
  };
  const Case cases[] = {
      {std::string(230, 'q'), true},  {std::string(231, 'q'), false},
      {std::string(238, 'q'), false},  // fits the mutex name, not the file name
      {std::string(76, '/'), true},   {std::string(77, '/'), false},
  };
  platform_->AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  nvr::AttachBackend(*platform_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qualifier);
    ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);  // a table for the refused scan to empty
    const std::size_t opened = platform_->openedDrives().size();
    EXPECT_EQ(NvrScScan(nullptr, c.qualifier.c_str()), c.fits ? 1 : 0);
    EXPECT_EQ(platform_->openedDrives().size(), opened + (c.fits ? 31 : 0));
    EXPECT_EQ(NvrScGetCdb(0) != nullptr, c.fits);
  }
}

std::filesystem::perms PermissionsOf(const std::string& path) {
  return std::filesystem::status(path).permissions();
}

TEST_F(CrossProcessTest, LockDirectoryAndFilesAreMadeForRootAloneWhateverTheUmask) {
  const std::string lockDirectory = directory_ + "/nvrscio";
  const std::string name = "mutexSptiIo/QOR-MTX/Device0";
  const std::string file = lockDirectory + "/mutexSptiIo%2FQOR-MTX%2FDevice0";
  nvr::linux_sg::LinuxPlatform platform(lockDirectory);
  const mode_t umask = ::umask(077);

  // Made here: past the umask, writable by root alone, the files closed to other users.
  nvr::Handle mutex = platform.CreateNamedMutex(name.c_str());
  ASSERT_NE(mutex, nvr::kNullHandle);
  platform.CloseHandle(mutex);
  EXPECT_EQ(PermissionsOf(lockDirectory), static_cast<std::filesystem::perms>(0755));
  EXPECT_EQ(PermissionsOf(file), static_cast<std::filesystem::perms>(0640));

  // Left otherwise by an administrator: used as they are, never changed.
  ASSERT_EQ(::chmod(lockDirectory.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  mutex = platform.OpenNamedMutex(name.c_str());
  ASSERT_NE(mutex, nvr::kNullHandle);
  EXPECT_TRUE(platform.TryTakeMutex(mutex));
  platform.ReleaseMutex(mutex);
  platform.CloseHandle(mutex);
  EXPECT_EQ(PermissionsOf(lockDirectory), static_cast<std::filesystem::perms>(0750));
  EXPECT_EQ(PermissionsOf(file), static_cast<std::filesystem::perms>(0600));
  ::umask(umask);
}

TEST_F(CrossProcessTest, WithoutALockDirectoryTheDeviceIsStillFound) {
  // The parent cannot take the directory: it is a file. The device's own lock guards it.
  platform_ = std::make_unique<RealMutexPlatform>(clock_, directory_ + "/file/nvrscio");
  std::ofstream(directory_ + "/file") << "";
  platform_->AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  nvr::AttachBackend(*platform_);
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
  NvrScFree();
  EXPECT_EQ(platform_->OpenHandleCount(), 0);
}

// A local user without access to the device, made for the test.
uid_t OtherUser() {
  static const char* const kName = "nvrscio-test-other";
  if (const passwd* pw = ::getpwnam(kName)) return pw->pw_uid;
  if (::geteuid() != 0) return 0;
  const std::string command =
      std::string("useradd --system --no-create-home ") + kName + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  const passwd* pw = ::getpwnam(kName);
  return pw ? pw->pw_uid : 0;
}

// What the other user tries, as that user, in the directory where root's lock files are;
// true when it did what it set out to do.
using Attack = bool (*)(const std::string& directory, const std::string& file);

struct LockAttack {
  const char* what;
  bool stickyDirectoryForAll;  // the directory as older versions left it: 1777
  Attack attack;
  bool attackerSucceeds;  // in its own terms (it may make its own file and hold it)
};

bool MakeAndHold(const std::string&, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // kept open while the test runs
}
bool HoldRootsFile(const std::string&, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}
bool RemoveRootsFile(const std::string&, const std::string& file) {
  return ::unlink(file.c_str()) == 0;
}
bool PlantFifo(const std::string&, const std::string& file) {
  return ::mkfifo(file.c_str(), 0666) == 0;
}
bool PlantLinkToRootsFile(const std::string& directory, const std::string& file) {
  // A hard link to a file of root's that others may not read (fs.protected_hardlinks=1
  // refuses it; where it is 0, the link is made).
  return ::link((directory + "/../secret").c_str(), file.c_str()) == 0;
}

TEST_F(CrossProcessTest, AnotherUserCannotMakeRemoveOrHoldTheLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  const uid_t other = OtherUser();
  if (other == 0) GTEST_SKIP() << "useradd could not make a second user";
  const LockAttack attacks[] = {
      {"makes the lock file first and holds it", false, MakeAndHold, false},
      {"holds root's lock file", false, HoldRootsFile, false},
      {"removes root's lock file", false, RemoveRootsFile, false},
      {"makes the lock file first in a directory open to all, and holds it", true, MakeAndHold,
       true},
      {"puts a FIFO at the lock file in a directory open to all", true, PlantFifo, true},
      {"links a root-only file at the lock file in a directory open to all", true,
       PlantLinkToRootsFile, false},
  };
  const std::string lockDirectory = directory_ + "/nvrscio";
  const std::string file = lockDirectory + "/mutexSptiIo%2FQOR-MTX%2FDevice0";
  const std::string secret = directory_ + "/secret";
  ::chmod(directory_.c_str(), 0755);
  platform_->AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  nvr::AttachBackend(*platform_);
  for (const LockAttack& a : attacks) {
    SCOPED_TRACE(a.what);
    std::filesystem::remove_all(lockDirectory);
    std::ofstream(secret) << "root's";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    if (a.stickyDirectoryForAll) {
      ASSERT_EQ(::mkdir(lockDirectory.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(lockDirectory.c_str(), 01777), 0);
    } else {
      ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);  // root's lock file, made by the library
      NvrScFree();
    }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      const char done =
          ::setgid(other) == 0 && ::setuid(other) == 0 && a.attack(lockDirectory, file) ? 'y' : 'n';
      (void)!::write(ready[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(done == 'y', a.attackerSucceeds);

    // Root's program finds the device at once and its commands go through, while the other
    // user's process lives.
    const std::uint32_t slept = platform_->SleptMs();
    alarm(20);  // an open() that waits on a FIFO would hang here
    EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
    EXPECT_EQ(NvrScTestUnitReady(0), 0);
    alarm(0);
    EXPECT_EQ(platform_->SleptMs(), slept);
    NvrScFree();
    // Nothing of root's was opened up.
    EXPECT_EQ(PermissionsOf(secret), static_cast<std::filesystem::perms>(0600));
    if (!a.stickyDirectoryForAll) {
      EXPECT_EQ(PermissionsOf(file), static_cast<std::filesystem::perms>(0640));
    }
    KillHolder();
  }
}

}  // namespace
}  // namespace nvrtest
