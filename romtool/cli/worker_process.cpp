/*
 * Cuts the worker's output into lines, holding in pending_ whatever ReadChunk delivered beyond the
 * last line returned.
 */
#include "worker_process.h"

#include <utility>

std::optional<std::string> WorkerProcess::ReadLine() {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    char buffer[4096];
    const std::size_t n = outputEnded_ ? 0 : ReadChunk(buffer, sizeof buffer);
    if (n == 0) {
      // Remembered so that later calls do not read again after the end.
      outputEnded_ = true;
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, std::string());
    }
    pending_.append(buffer, n);
  }
}
