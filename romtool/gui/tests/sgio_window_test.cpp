// The window end to end at the SG_IO boundary: the real Qt window with the real
// libnvrscio.so in a client process inside the umockdev testbed, and the real romtool
// program under qor-emu on a virtual X display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "EraseAdrView.h"
#include "MainFormView.h"
#include "gui_test_support.h"
#include "progress.h"
#include "romfile.h"
#include "sgio_fixture.h"

extern char** environ;

namespace guitest {
namespace {

using namespace std::chrono_literals;

// --- The Qt window with libnvrscio.so through SG_IO

TEST(Client, DISABLED_WindowShowsTheDeviceAndUpdatesIt) {
  ScriptedModals modals;
  TForm1 form({"download", "erase"}, modals);
  TEraseAdrDlg eraseDialog(&form, modals);
  form.SetEraseDialog(&eraseDialog);
  form.show();
  EXPECT_EQ(form.DpProductLabel->text(), Q("QOR-720KX"));
  EXPECT_EQ(form.DpProductCodeLabel->text(), Q("07200001"));
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1.00"));
  EXPECT_EQ(form.DpAppVerLabel->text(), Q("1.00"));
  EXPECT_EQ(form.DpCanUpdateLabel->text(), Q("更新が可能です."));
  EXPECT_TRUE(form.FwDownloadButton->isEnabled());
  EXPECT_TRUE(form.RomEraseButton->isEnabled());

  modals.Then(ChooseFile(DEMO_ROM));
  modals.Then(ExpectInformation("ファイルの読み込みを完了しました."));
  ClickAndWait(form, form.FileLoadButton);
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1.00 --> 1.10"));
  EXPECT_EQ(form.DpAppVerLabel->text(), Q("1.00 --> 1.10"));
  ASSERT_TRUE(form.FwUpdateButton->isEnabled());

  modals.Then(PressInBox(kYesButtonText));
  modals.Then(ExpectInformation("ファームウェアの更新を完了しました."));
  ClickAndWait(form, form.FwUpdateButton);
  EXPECT_EQ(form.StatusEdit->text(), QString());
  form.CloseButton->click();
  EXPECT_EQ(form.Logic().RomImage, nullptr);
}

using SgIoWindowTest = sgiotest::SgIoTest;

TEST_F(SgIoWindowTest, WindowUpdatesTheDeviceThroughSgIo) {
  emulator::QorDevice& device = AddDevice(sgiotest::Device(0, 0), 0);
  ASSERT_EQ(RunClient("WindowShowsTheDeviceAndUpdatesIt"), 0);

  RomFileHeader header;
  auto sample = std::make_unique<RomImage>();
  NullProgress none;
  ASSERT_EQ(LoadRomFile(DEMO_ROM, header, *sample, none), kRomFileOk);
  std::vector<std::uint8_t> rom(kRomImageSize);
  ASSERT_TRUE(device.ReadRom(0, rom));
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), sample->begin()));
  ASSERT_EQ(device.Commits().size(), 1u);
  EXPECT_TRUE(device.Commits()[0].matched);
  for (const auto& arrival : device.WriteBufferArrivals()) EXPECT_TRUE(arrival.volumeLocked);
  EXPECT_TRUE(device.Violations().empty());
}

// --- The real program on a virtual display

// A process this test started, ended by the test if it is still running when it goes.
class Process {
 public:
  // Descriptors without close-on-exec are inherited.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          int stdoutFd = -1) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
      pid_ = -1;
    }
  }
  ~Process() {
    if (pid_ <= 0) return;
    // The children first: qor-emu's command would otherwise outlive it.
    for (pid_t child : Children()) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }

  // The exit status (128 + signal when killed by one), or nothing while it runs past
  // `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                       "/children");
    pid_t child;
    while (list >> child) children.push_back(child);
    return children;
  }

  pid_t pid_ = -1;
};

// This process's environment with the entries of `changes` ("NAME=value") put in.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
      return c.substr(0, c.find('=')) == name;
    });
    if (!changed) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

// Runs a short command to its end; its output, or nothing when it failed or took too long.
std::optional<std::string> Output(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return std::nullopt;
  Process process(argv, env, ::fileno(out));
  const std::optional<int> status = process.Wait(timeout);
  std::string text;
  std::rewind(out);
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  std::fclose(out);
  if (status != 0) return std::nullopt;
  return text;
}

// An X server of its own on a free display.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The server writes the display number to this end when it is ready.
    ::fcntl(fds[1], F_SETFD, 0);
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"},
        EnvironmentWith({}));
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }

  // Empty when the server did not start.
  const std::string& Name() const { return name_; }

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
};

TEST(RomtoolProgram, StartsShowsItsWindowAndEndsWhenClosed) {
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  const std::filesystem::path log =
      std::filesystem::path(::testing::TempDir()) / "romtool-program-test.log";
  std::filesystem::remove(log);
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::vector<std::string> env =
      EnvironmentWith({"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb", "LANG=C.UTF-8",
                       std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                           "suppressions=" LSAN_SUPPRESSIONS});
  Process program({QOR_EMU, "--log", log.string(), "--", ROMTOOL, "download", "erase"}, env);
  ASSERT_TRUE(program.Started());

  // The window, once it is on the screen, where it was designed to be.
  const std::optional<std::string> window =
      Output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^ファームウェアの更新$"},
             env, 60s);
  ASSERT_TRUE(window.has_value()) << "the window did not appear";
  const std::string id = window->substr(0, window->find('\n'));
  const std::optional<std::string> geometry =
      Output({"xdotool", "getwindowgeometry", "--shell", id}, env, 10s);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_NE(geometry->find("X=381\nY=291\nWIDTH=412\nHEIGHT=258\n"), std::string::npos)
      << *geometry;

  // A click on "閉じる" (at 312, 184 with both switches) ends the program.
  const int x = 381 + 312 + 44, y = 291 + 184 + 12;
  ASSERT_TRUE(
      Output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
             env, 10s)
          .has_value());
  EXPECT_EQ(program.Wait(60s), std::optional<int>(0));

  // The device was found and its information read; nothing else reached it.
  std::ifstream commands(log);
  std::stringstream read;
  read << commands.rdbuf();
  const std::string text = read.str();
  EXPECT_NE(text.find("kind=inquiry"), std::string::npos) << text;
  EXPECT_NE(text.find("kind=info-read"), std::string::npos) << text;
  EXPECT_EQ(text.find("kind=rom-"), std::string::npos) << text;
  EXPECT_EQ(text.find("violation"), std::string::npos) << text;
}

}  // namespace
}  // namespace guitest
