// Whole files in and out, for the tests that run romtool-cli.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace cli_test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace cli_test
