#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "worker_process.h"

extern char** environ;

namespace {

std::mutex g_runningMutex;
std::set<pid_t> g_running;

}  // namespace

std::string OwnExecutable() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

WorkerRun RunWorker(const std::string& program, const std::vector<std::string>& arguments) {
  WorkerRun run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    run.error = std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  {
    // Registered before InterruptWorkers can look, so no started worker is missed.
    const std::lock_guard<std::mutex> lock(g_runningMutex);
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    if (spawned == 0) g_running.insert(pid);
    if (spawned != 0) run.error = std::strerror(spawned);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (!run.error.empty()) {
    ::close(pipe[0]);
    return run;
  }
  run.started = true;

  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    const std::lock_guard<std::mutex> lock(g_runningMutex);
    g_running.erase(pid);
  }
  run.exited = WIFEXITED(status);
  run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
  if (!run.exited && WIFSIGNALED(status)) {
    run.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  }
  return run;
}

void InterruptWorkers() {
  const std::lock_guard<std::mutex> lock(g_runningMutex);
  for (const pid_t pid : g_running) ::kill(pid, SIGTERM);
}
