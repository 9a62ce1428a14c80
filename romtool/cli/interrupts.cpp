/*
 * Decides what an interrupt does by reading the current phase when it arrives. Both platforms'
 * handlers end in the same function, which notes the interrupt and then either ends the program at
 * once or prints a notice and lets the work go on. Code that goes on learns of it by polling, so a
 * deferred interrupt takes effect only at such a check. Phases are set directly or kept for a
 * scope.
 */
#include "interrupts.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#endif

namespace {

std::atomic<InterruptPhase> g_phase{InterruptPhase::kImmediate};
volatile std::sig_atomic_t g_interrupted = 0;
bool g_json = false;

void Put(int fd, const char* text) {
  // Only async-signal-safe calls from here on.
#if defined(_WIN32)
  _write(fd, text, static_cast<unsigned>(std::strlen(text)));
#else
  const ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
#endif
}

// True when the program goes on.
bool OnInterrupt() {
  g_interrupted = 1;
  switch (g_phase.load()) {
    case InterruptPhase::kImmediate:
      Put(STDERR_FILENO, "\nromtool-cli: 中断しました. 機器には何も書き込んでいません.\n");
      if (g_json) Put(STDOUT_FILENO, "{\"result\":\"interrupted\",\"exitCode\":130}\n");
      // Ends without running destructors, exit handlers or stream flushes, none of which a signal
      // handler may safely start.
      std::_Exit(130);
    case InterruptPhase::kDeferred:
      Put(STDERR_FILENO, "\nromtool-cli: 中断します (機器への書き込みの前に止めます).\n");
      break;
    case InterruptPhase::kProgramming:
      Put(STDERR_FILENO,
          "\nromtool-cli: 機器に書き込み中です. 終わるまで USB ケーブルを抜いたり、"
          "機器の電源を切らないでください.\n");
      break;
  }
  return true;
}

#if defined(_WIN32)
// TRUE tells Windows the event is handled, so its default handler does not end the process.
BOOL WINAPI OnConsoleEvent(DWORD) {
  return OnInterrupt() ? TRUE : FALSE;
}
#else
void OnSignal(int) {
  OnInterrupt();
}
#endif

}  // namespace

void InstallInterruptHandlers(bool json) {
  // Stored before the handlers go in, because one may run immediately.
  g_json = json;
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Slow system calls go on after the handler: a device command is never cut short.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
#endif
}

void SetInterruptPhase(InterruptPhase phase) {
  g_phase.store(phase);
}

bool Interrupted() {
  return g_interrupted != 0;
}

// Scopes may nest: each remembers the phase it found, so they must end in reverse order.
InterruptPhaseScope::InterruptPhaseScope(InterruptPhase phase) : previous_(g_phase.load()) {
  SetInterruptPhase(phase);
}

InterruptPhaseScope::~InterruptPhaseScope() {
  SetInterruptPhase(previous_);
}
