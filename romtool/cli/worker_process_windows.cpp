/*
 * Runs a worker with CreateProcessW and talks to it over two anonymous pipes. Start turns the
 * argument list into one quoted command line, hands the worker its pipe ends as standard handles
 * and keeps the opposite ends. A null handle means closed or never opened, and Close restores that
 * state, so the destructor and repeated calls can rely on it. Text crosses between the ANSI code
 * page and UTF-16 in Wide and Narrow.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "worker_process.h"

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // Arguments arrive in the ANSI code page; they go back the same way.
  const int length =
      ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
  return text;
}

// One argument quoted so that the C runtime's parsing gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  // An empty argument has to be quoted too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    // Backslashes count as escapes only before a quote. One backslash and a quote become three
    // backslashes and the quote, while the backslash in C:\my stays single.
    line.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += *it;
  }
  line += L'"';
}

std::string LastError() {
  return "Windows error " + std::to_string(::GetLastError());
}

void Close(HANDLE& handle) {
  if (handle) ::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

struct WorkerProcess::Handles {
  HANDLE process = nullptr;
  HANDLE input = nullptr;   // its standard input
  HANDLE output = nullptr;  // its standard output
};

WorkerProcess::WorkerProcess() : handles_(std::make_unique<Handles>()) {}

WorkerProcess::~WorkerProcess() {
  CloseInput();
  if (handles_->process) Wait();
  Close(handles_->output);
}

bool WorkerProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  // Both ends of each pipe start out inheritable; the flag is then cleared on the ends kept here.
  // If the worker inherited the write end of its own input, it would never read end of file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    error_ = LastError();
    return false;
  }
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    // Recorded before the Close calls, which could overwrite the last error.
    error_ = LastError();
    Close(inRead);
    Close(inWrite);
    return false;
  }
  // This process's ends stay here.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  const std::wstring wideProgram = Wide(program);
  std::wstring line;
  AppendQuoted(line, wideProgram);
  for (const std::string& a : arguments) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
  // Handle inheritance must be TRUE for the standard handles to reach the worker.
  const BOOL created = ::CreateProcessW(wideProgram.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  if (!created) error_ = LastError();
  // These copies belong to the worker. While outWrite stayed open here, ReadFile would not see the
  // output end.
  Close(inRead);
  Close(outWrite);
  if (!created) {
    Close(inWrite);
    Close(outRead);
    return false;
  }
  ::CloseHandle(process.hThread);
  handles_->process = process.hProcess;
  handles_->input = inWrite;
  handles_->output = outRead;
  return true;
}

std::size_t WorkerProcess::ReadChunk(char* buffer, std::size_t size) {
  DWORD n = 0;
  // ReadFile fails with a broken pipe once the last write end is closed, so failure is reported as
  // the end of the output.
  if (!handles_->output ||
      !::ReadFile(handles_->output, buffer, static_cast<DWORD>(size), &n, nullptr)) {
    return 0;
  }
  return n;
}

bool WorkerProcess::Send(char byte) {
  DWORD n = 0;
  return handles_->input && ::WriteFile(handles_->input, &byte, 1, &n, nullptr) && n == 1;
}

void WorkerProcess::CloseInput() {
  Close(handles_->input);
}

WorkerEnd WorkerProcess::Wait() {
  WorkerEnd end;
  if (!handles_->process) {
    end.error = error_.empty() ? "not started" : error_;
    return end;
  }
  ::WaitForSingleObject(handles_->process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(handles_->process, &code);
  // Clears the handle as well, so the destructor does not wait again.
  Close(handles_->process);
  end.exited = true;
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  end.exitCode = static_cast<int>(code);
  return end;
}

void WorkerProcess::Interrupt() {}

std::string OwnExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A truncated path is reported with a length equal to the buffer size, so that counts as
  // unknown.
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return Narrow(path);
}

void SendOutputUnchanged() {
  // Text already buffered is written out before the mode changes, so the switch affects only later
  // output.
  std::cout.flush();
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}
