// Another run of this program, with its standard input and output on pipes to this one.
// update --all runs one per device: the pass-through library keeps its device table and
// slot records per process, so a process per device shares none of them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct WorkerEnd {
  bool exited = false;  // it ended by itself, with `exitCode`; false: killed, or never ran
  int exitCode = -1;
  std::string error;  // why it did not exit by itself
};

class WorkerProcess {
 public:
  WorkerProcess();
  ~WorkerProcess();  // waits for the process when it still runs
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts `program` with `arguments` (argument 0 excluded); its standard error is this
  // one's. False, with error(), when it cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments);
  const std::string& error() const { return error_; }

  // The next line of its standard output, with its '\n'; at the end of the output, what
  // is left (nothing when nothing is).
  std::optional<std::string> ReadLine();

  // Writes `byte` to its standard input; false when it no longer reads.
  bool Send(char byte);
  // Ends its standard input: it reads end of file.
  void CloseInput();

  // Waits for it to end.
  WorkerEnd Wait();

  // Asks it to stop as an interrupt would (POSIX: SIGTERM). On Windows the console's
  // Ctrl+C reaches every process attached to it already.
  void Interrupt();

 private:
  // Reads what the output has: the count, 0 at its end.
  std::size_t ReadChunk(char* buffer, std::size_t size);

  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string pending_;  // read, not yet returned
  bool outputEnded_ = false;
  std::string error_;
};

// The path of the running program, to start another run of it. Empty when unknown.
std::string OwnExecutable();

// In a worker, before it writes anything: its standard output carries its bytes as they
// are, so each line ends in '\n' alone for the run to read (Windows writes "\r\n" for
// '\n' in text mode).
void SendOutputUnchanged();
