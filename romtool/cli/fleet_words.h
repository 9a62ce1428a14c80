// The words between update --all and its workers: a byte on a worker's standard input,
// a line on its standard output before its report.
#pragma once

#include <cstdio>

// To a worker: search for your device now (no other worker is searching or writing).
inline constexpr char kWordSearch = 's';
// To a worker: every device is searched and checked; go on and write.
inline constexpr char kWordGo = 'g';
// From a worker: its checks passed and it holds its device.
inline constexpr const char* kReadyLine = "ready\n";

// Waits for `word` on standard input. False for any other byte or the end of the input:
// the run stopped, and the worker ends with nothing written.
inline bool AwaitWord(char word) {
  char got = 0;
  return std::fread(&got, 1, 1, stdin) == 1 && got == word;
}
