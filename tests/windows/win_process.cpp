/*
 * Turns UTF-8 arguments into one Windows command line, starts the program with its standard
 * handles redirected, and waits for it or interrupts it. Start quotes and joins the arguments,
 * opens the handles and keeps the process handle and id, which Wait, Interrupt and the destructor
 * then use. Failures leave a message in error_, which RunProcess prints after running the whole
 * sequence for one program.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "win_process.h"

#include <windows.h>

#include <iostream>

namespace cli_test {

std::wstring QuotedArgument(const std::wstring& argument) {
  // An empty argument is quoted too, since it would otherwise vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  // No end test here: a run of backslashes may reach the end of the argument, and the body must
  // write it out before leaving.
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') ++it, ++backslashes;
    if (it == argument.end()) {
      // Doubled before the closing quote, so that they stay backslashes.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Before a quote, each backslash is doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes before any other character are literal and stay as they are.
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. With an explicit length, n counts no terminating null; a length
  // of zero would make the call fail, hence the early return.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                        nullptr, nullptr);
  return narrow;
}

std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Wide(path);
  // Only a leading slash marks a Unix path: /tmp/a becomes Z:\tmp\a, while a relative or drive
  // path keeps even its forward slashes.
  if (wide.empty() || wide[0] != L'/') return wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return L"Z:" + wide;
}

namespace {

// An empty path opens NUL. The handle is marked inheritable, without which the child could not use
// it; writing empties an existing file.
HANDLE Inheritable(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.empty() ? L"NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Call it straight after the failure, as later system calls can overwrite the thread's error code.
std::string LastError(const char* what) {
  return std::string(what) + ": error " + std::to_string(::GetLastError());
}

}  // namespace

Process::~Process() {
  if (process_ != nullptr) {
    // A zero timeout only polls, so a process still running is ended here rather than waited for.
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 1);
    ::CloseHandle(process_);
  }
}

bool Process::Start(const ProcessOptions& options) {
  std::wstring commandLine;
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) commandLine.push_back(L' ');
    // Only the program's path is translated; an argument such as /x may be an option and passes
    // unchanged.
    commandLine.append(
        QuotedArgument(i == 0 ? SystemPath(options.argv[i]) : Wide(options.argv[i])));
  }
  const HANDLE in = Inheritable({}, false);
  const HANDLE out = Inheritable(options.out, true);
  // One shared handle means one file position, so output and errors follow each other instead of
  // overwriting.
  const HANDLE err = options.err == options.out ? out : Inheritable(options.err, true);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    error_ = LastError("cannot open the standard handles");
  } else {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.ownConsole ? CREATE_NEW_CONSOLE : 0);
    const std::wstring directory = options.directory.wstring();
    // With no application name, the system takes the program from the first quoted token. The
    // command line must be a writable buffer, and TRUE lets the child inherit the standard
    // handles.
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                         directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      id_ = info.dwProcessId;
    } else {
      error_ = LastError("cannot start ") + " " + options.argv.front();
    }
  }
  for (const HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE && (h != err || err != out)) ::CloseHandle(h);
  }
  return process_ != nullptr;
}

int Process::Wait(int seconds) {
  if (process_ == nullptr) return -1;
  // Termination is asynchronous, so a timeout is followed by a second, bounded wait for the
  // process to be gone.
  if (::WaitForSingleObject(process_, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
    error_ = "did not end within " + std::to_string(seconds) + " s";
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 10000);
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

bool Process::Interrupt() {
  // Only a process of the console can send it: this one joins the program's console for the
  // moment, ignoring the event itself.
  ::FreeConsole();
  if (!::AttachConsole(id_)) {
    error_ = LastError("cannot attach to the console");
    return false;
  }
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  // Group 0 addresses every process on the attached console, this one included.
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  if (!sent) error_ = LastError("cannot send Ctrl+C");
  ::FreeConsole();
  return sent;
}

int RunProcess(const ProcessOptions& options, int seconds) {
  Process process;
  if (!process.Start(options)) {
    std::cerr << process.error() << "\n";
    return -1;
  }
  const int code = process.Wait(seconds);
  if (code == -1) std::cerr << options.argv.front() << ": " << process.error() << "\n";
  return code;
}

}  // namespace cli_test
