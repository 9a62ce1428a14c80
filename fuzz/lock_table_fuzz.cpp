// Any bytes as the system's lock table to ParseLockTable: never a crash; at most one lock
// per line; every lock names its file as "MAJOR:MINOR:INODE" with two or more hex digits
// per device number and a holder that is -1 or a process id; and a table written back
// from the locks read gives the same locks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "diagnose.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto locks = diagnose::ParseLockTable(text);
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  Check(locks.size() <= lines + 1);
  static const std::regex kFile("[0-9a-f]{2,}:[0-9a-f]{2,}:[0-9]+");
  std::string again;
  for (const diagnose::HeldLock& lock : locks) {
    Check(std::regex_match(lock.file, kFile));
    Check(lock.pid >= -1);
    again += "1: FLOCK  ADVISORY  WRITE " + std::to_string(lock.pid) + " " + lock.file + " 0 EOF\n";
  }
  Check(diagnose::ParseLockTable(again) == locks);
  return 0;
}
