// Named mutexes across real processes: the Windows platform's own, and the library logic
// on emulated drives with the Windows mutexes. The other process is a small holder program
// that takes a mutex and ends without releasing it when told to.
#include <set>
#include <string>

#include "library_fixture.h"
#include "windows/win32.h"
#include "windows/windows_platform.h"

namespace nvrtest {
namespace {

constexpr char kSlot0Mutex[] = "mutexSptiIo/QOR-MTX/Device0";
constexpr DWORD kGuardMs = 60000;  // only against a hang; every wait ends far sooner
constexpr DWORD kHeldElsewhere = 3;

// The holder program beside this test program.
std::string HolderPath() {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  std::string self(path, length);
  return self.substr(0, self.find_last_of('\\') + 1) + "nvrscio_mutex_holder.exe";
}

// One run of the holder program.
class Holder {
 public:
  Holder() {
    static int count = 0;
    const std::string stem =
        "nvrscio-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
    readyName_ = stem + "-ready";
    quitName_ = stem + "-quit";
    ready_ = ::CreateEventA(nullptr, TRUE, FALSE, readyName_.c_str());
    quit_ = ::CreateEventA(nullptr, TRUE, FALSE, quitName_.c_str());
  }
  ~Holder() {
    if (process_) {
      ::SetEvent(quit_);
      if (::WaitForSingleObject(process_, kGuardMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_, 1);
      }
      ::CloseHandle(process_);
    }
    ::CloseHandle(ready_);
    ::CloseHandle(quit_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Starts the holder on `mutexName` (the system object the library makes of it, or with
  // `asNamed`, the name itself as a process of the session would): true once it holds the
  // mutex, false when it ended without (its exit code then says why).
  bool Start(const std::string& mutexName, bool asNamed = false) {
    if (!ready_ || !quit_) return false;
    char object[nvr::spti::kMutexObjectNameSize];
    if (!nvr::spti::MutexObjectName(mutexName.c_str(), object)) return false;
    const std::string program = HolderPath();
    std::string commandLine = "\"" + program + "\" \"" + (asNamed ? mutexName : object) + "\" " +
                              readyName_ + " " + quitName_;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start " << program << ": error " << ::GetLastError();
      return false;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    const HANDLE either[] = {ready_, process_};
    const DWORD which = ::WaitForMultipleObjects(2, either, FALSE, kGuardMs);
    if (which == WAIT_OBJECT_0) return true;
    Join();
    return false;
  }

  // Tells the holder to end without releasing the mutex and waits until it has ended.
  DWORD Stop() {
    ::SetEvent(quit_);
    Join();
    return exitCode_;
  }

  DWORD exitCode() const { return exitCode_; }

 private:
  void Join() {
    if (!process_) return;
    EXPECT_EQ(::WaitForSingleObject(process_, kGuardMs), WAIT_OBJECT_0);
    ::GetExitCodeProcess(process_, &exitCode_);
    ::CloseHandle(process_);
    process_ = nullptr;
  }

  std::string readyName_, quitName_;
  HANDLE ready_ = nullptr;
  HANDLE quit_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD exitCode_ = STILL_ACTIVE;
};

TEST(WindowsMutex, OpenFindsOnlyAnExistingMutex) {
  nvr::spti::WindowsPlatform platform;
  const std::string name =
      "mutexSptiIo/nvrscio-open-test/Device" + std::to_string(::GetCurrentProcessId());
  EXPECT_EQ(platform.OpenNamedMutex(name.c_str()), nvr::kNullHandle);
  const nvr::Handle created = platform.CreateNamedMutex(name.c_str());
  ASSERT_NE(created, nvr::kNullHandle);
  const nvr::Handle opened = platform.OpenNamedMutex(name.c_str());
  ASSERT_NE(opened, nvr::kNullHandle);
  // One mutex behind both handles: owned through one, it is held for another process.
  ASSERT_TRUE(platform.TryTakeMutex(opened));
  Holder holder;
  EXPECT_FALSE(holder.Start(name));
  EXPECT_EQ(holder.exitCode(), kHeldElsewhere);
  platform.ReleaseMutex(created);  // the owner is the thread, whatever handle it uses
  Holder next;
  EXPECT_TRUE(next.Start(name));
  EXPECT_EQ(next.Stop(), 0u);
  platform.CloseHandle(opened);
  platform.CloseHandle(created);
}

TEST(WindowsMutex, HeldElsewhereIsRefusedAtOnceAndAbandonedIsTaken) {
  nvr::spti::WindowsPlatform platform;
  Holder holder;
  ASSERT_TRUE(holder.Start(kSlot0Mutex));
  const nvr::Handle mutex = platform.OpenNamedMutex(kSlot0Mutex);
  ASSERT_NE(mutex, nvr::kNullHandle);
  EXPECT_FALSE(platform.TryTakeMutex(mutex));

  // The holder ends without releasing: the next try gets the mutex, abandoned, and owns it.
  ASSERT_EQ(holder.Stop(), 0u);
  ASSERT_TRUE(platform.TryTakeMutex(mutex));
  Holder whileOwned;
  EXPECT_FALSE(whileOwned.Start(kSlot0Mutex));
  EXPECT_EQ(whileOwned.exitCode(), kHeldElsewhere);

  // Released, it is free for other processes again.
  platform.ReleaseMutex(mutex);
  Holder afterRelease;
  EXPECT_TRUE(afterRelease.Start(kSlot0Mutex));
  EXPECT_EQ(afterRelease.Stop(), 0u);
  platform.CloseHandle(mutex);
}

// Emulated drives, the system's named mutexes.
class RealMutexPlatform final : public emulator::EmulatedPlatform {
 public:
  explicit RealMutexPlatform(emulator::ManualClock& clock) : EmulatedPlatform(clock) {}

  nvr::Handle OpenNamedMutex(const char* name) override { return Keep(real_.OpenNamedMutex(name)); }
  nvr::Handle CreateNamedMutex(const char* name) override {
    return Keep(real_.CreateNamedMutex(name));
  }
  bool TryTakeMutex(nvr::Handle mutex) override { return real_.TryTakeMutex(mutex); }
  void ReleaseMutex(nvr::Handle mutex) override { real_.ReleaseMutex(mutex); }
  void CloseHandle(nvr::Handle handle) override {
    if (realHandles_.erase(handle) != 0) {
      real_.CloseHandle(handle);
    } else {
      EmulatedPlatform::CloseHandle(handle);
    }
  }

 private:
  nvr::Handle Keep(nvr::Handle handle) {
    if (handle != nvr::kNullHandle) realHandles_.insert(handle);
    return handle;
  }

  nvr::spti::WindowsPlatform real_;
  std::set<nvr::Handle> realHandles_;
};

class WindowsLibraryMutexTest : public ::testing::Test {
 protected:
  WindowsLibraryMutexTest() : platform_(clock_) {
    platform_.AddDrive(1, {&device_, Address(0, 0, 0, 0)});
  }
  ~WindowsLibraryMutexTest() override {
    nvr::DetachBackend();
    nvr::ResetLibraryState();
  }

  emulator::ManualClock clock_;
  RealMutexPlatform platform_;
  ScriptedTarget device_;
};

TEST_F(WindowsLibraryMutexTest, HeldMutexAnswersBusyUntilItsHolderEnds) {
  nvr::AttachBackend(platform_);
  ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);

  Holder holder;
  ASSERT_TRUE(holder.Start(kSlot0Mutex));
  const std::size_t sent = device_.received().size();
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);
  EXPECT_EQ(device_.received().size(), sent);
  EXPECT_EQ(platform_.SleptMs(), 0u);

  // Abandoned by its holder, the mutex is taken for the command and then released.
  ASSERT_EQ(holder.Stop(), 0u);
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
  EXPECT_EQ(device_.received().size(), sent + 1);
  Holder next;
  EXPECT_TRUE(next.Start(kSlot0Mutex));
  EXPECT_EQ(next.Stop(), 0u);
}

TEST_F(WindowsLibraryMutexTest, ScanMeetingAHeldMutexRetriesThenSkips) {
  Holder holder;
  ASSERT_TRUE(holder.Start(kSlot0Mutex));
  nvr::AttachBackend(platform_);
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 0);
  EXPECT_EQ(platform_.SleptMs(), 16000u);
  EXPECT_TRUE(device_.received().empty());
  EXPECT_EQ(platform_.OpenHandleCount(), 0);  // the drive, closed again

  ASSERT_EQ(holder.Stop(), 0u);
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScFree(), 1);
}

bool RunsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  ::CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

// Run elevated, the mutexes are the global namespace's: one that code of the session made
// first under the same name in its own namespace holds nothing against the library.
TEST(WindowsMutex, ElevatedTheSessionsOwnMutexOfTheNameHoldsNothing) {
  if (!RunsElevated()) GTEST_SKIP() << "not elevated: the mutexes are the session's";
  // A name of this test's own: other tests' programs hold the slots' names meanwhile.
  const std::string name =
      "mutexSptiIo/nvrscio-elevated-test/Device" + std::to_string(::GetCurrentProcessId());
  char object[nvr::spti::kMutexObjectNameSize];
  ASSERT_TRUE(nvr::spti::MutexObjectName(name.c_str(), object));
  EXPECT_EQ(std::string(object), "Global\\" + name);
  Holder session;
  ASSERT_TRUE(session.Start(name, true));
  nvr::spti::WindowsPlatform platform;
  const nvr::Handle mutex = platform.CreateNamedMutex(name.c_str());
  ASSERT_NE(mutex, nvr::kNullHandle);
  EXPECT_TRUE(platform.TryTakeMutex(mutex));
  platform.ReleaseMutex(mutex);
  platform.CloseHandle(mutex);
  EXPECT_EQ(session.Stop(), 0u);
  // A name that does not fit with the prefix is refused, not cut.
  const std::string longest(nvr::spti::kMutexObjectNameSize - 1, 'm');
  EXPECT_FALSE(nvr::spti::MutexObjectName(longest.c_str(), object));
  EXPECT_FALSE(platform.MutexNameFits(longest.c_str()));
}

}  // namespace
}  // namespace nvrtest
