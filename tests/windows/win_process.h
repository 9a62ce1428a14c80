// Starting programs on Windows as the tests' shell scripts do on Linux: arguments quoted
// for the program's command line, standard input from NUL, standard output and error to
// files, a working directory, and an interrupt (Ctrl+C) to one program alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cli_test {

// One argument as a program's C run time reads it back from its command line.
std::wstring QuotedArgument(const std::wstring& argument);

// UTF-8 to the system's wide characters, and back.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);

// A program path as the system takes it: a Unix path (the build's paths, when the build
// ran on Linux and the tests run under wine) is named through wine's drive Z:, the root
// of the Unix file system.
std::wstring SystemPath(const std::string& path);

struct ProcessOptions {
  std::vector<std::string> argv;    // the program's path first
  std::filesystem::path out, err;   // standard output and error; the same path for both
  std::filesystem::path directory;  // the working directory, or empty for this one's
  // In a console of its own, so that an interrupt reaches it and its children alone (Ctrl+C
  // goes to every process of a console, as a terminal's goes to a process group).
  bool ownConsole = false;
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False, with the reason in error(), when it could not start.
  bool Start(const ProcessOptions& options);
  // Its exit code; -1 when it did not end within `seconds` (it is then ended).
  int Wait(int seconds);
  // Ctrl+C to its console (ownConsole only).
  bool Interrupt();
  const std::string& error() const { return error_; }

 private:
  void* process_ = nullptr;
  unsigned long id_ = 0;
  std::string error_;
};

// Starts a program and waits for it: its exit code, or -1 (with the reason on stderr).
int RunProcess(const ProcessOptions& options, int seconds);

}  // namespace cli_test
