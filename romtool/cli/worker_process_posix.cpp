/*
 * Runs a worker with posix_spawn and talks to it over two pipes, one for each direction. Start
 * fills in the pid and both descriptors; -1 stands for none, and the other methods check for it
 * before they act. Wait reaps the worker and clears the pid under the mutex that Interrupt also
 * takes, so a signal sent from another thread cannot land after the reaping.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "worker_process.h"

extern char** environ;

struct WorkerProcess::Handles {
  std::mutex pidMutex;  // Interrupt never signals a pid reaped, perhaps reused
  pid_t pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output
};

WorkerProcess::WorkerProcess() : handles_(std::make_unique<Handles>()) {}

// Closing the input first lets a worker that is waiting for input read end of file, before Wait
// blocks on its exit.
WorkerProcess::~WorkerProcess() {
  CloseInput();
  if (handles_->pid > 0) Wait();
  if (handles_->output >= 0) ::close(handles_->output);
}

bool WorkerProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of every spawned worker; the dup2 copies made for
  // the worker do not carry the flag. A write end leaked into another worker would hold back end
  // of file here.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&handles_->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    error_ = std::strerror(spawned);
    // The pid is unspecified after a failed spawn; -1 makes Wait and Interrupt treat the worker as
    // never started.
    handles_->pid = -1;
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  handles_->input = in[1];
  handles_->output = out[0];
  return true;
}

std::size_t WorkerProcess::ReadChunk(char* buffer, std::size_t size) {
  if (handles_->output < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(handles_->output, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read error other than an interrupted call counts as the end of the output.
    if (errno != EINTR) return 0;
  }
}

bool WorkerProcess::Send(char byte) {
  if (handles_->input < 0) return false;
  // A worker that has ended closes the pipe: no SIGPIPE for that.
  sigset_t pipe, previous;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  ssize_t n;
  do {
    n = ::write(handles_->input, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    // Take the pending SIGPIPE while it is blocked.
    const timespec none{0, 0};
    ::sigtimedwait(&pipe, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n == 1;
}

void WorkerProcess::CloseInput() {
  if (handles_->input >= 0) ::close(handles_->input);
  // Makes a second call harmless and lets Send report false.
  handles_->input = -1;
}

WorkerEnd WorkerProcess::Wait() {
  WorkerEnd end;
  if (handles_->pid <= 0) {
    end.error = error_.empty() ? "not started" : error_;
    return end;
  }
  // Waits for the end without reaping, then reaps where Interrupt cannot signal.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  // Taken only once the worker has ended, so Interrupt is not locked out while it runs. Until
  // waitpid below, the unreaped process keeps its pid from being reused.
  const std::lock_guard<std::mutex> lock(handles_->pidMutex);
  int status = 0;
  while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  handles_->pid = -1;
  end.exited = WIFEXITED(status);
  // A worker that exits with 3 gives exited true and exitCode 3; one killed by SIGTERM gives
  // false, -1 and "ended by signal 15".
  end.exitCode = end.exited ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) end.error = "ended by signal " + std::to_string(WTERMSIG(status));
  return end;
}

void WorkerProcess::Interrupt() {
  const std::lock_guard<std::mutex> lock(handles_->pidMutex);
  if (handles_->pid > 0) ::kill(handles_->pid, SIGTERM);
}

std::string OwnExecutable() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  // readlink adds no terminator, so its returned length bounds the string.
  return std::string(path, static_cast<std::size_t>(length));
}

void SendOutputUnchanged() {}
