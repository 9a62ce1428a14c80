/*
 * Tests whether a name is in use and builds backup paths on that test: cleaned product, local time
 * and cleaned tag, then a number while the name is taken.
 */
#include "file_names.h"

#include <cctype>
#include <ctime>

#include "history.h"

namespace fs = std::filesystem;

bool NameTaken(const fs::path& path) {
  std::error_code error;
  // Any failure but "not found", such as denied access, counts as taken.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

fs::path DefaultBackupDirectory() {
  // Beside the history, which names the backups it records.
  const fs::path history = HistoryFilePath();
  return history.empty() ? fs::path() : history.parent_path() / "backups";
}

fs::path NewBackupName(const fs::path& directory, const std::string& product,
                       const std::string& tag) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  // Never a path of the device's making.
  const auto plain = [](std::string text) {
    for (char& c : text) {
      // "AB/1.2" becomes "AB_1_2", so no separator or ".." survives to lead out of `directory`.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    return text;
  };
  std::string stem = plain(product);
  stem.append("-backup-").append(stamp);
  if (!tag.empty()) stem.append("-").append(plain(tag));
  fs::path name = directory / (stem + ".zfw");
  // The unnumbered name counts as the first, hence 2.
  for (int n = 2; NameTaken(name); ++n) {
    std::string numbered = stem;
    numbered.append("-").append(std::to_string(n)).append(".zfw");
    name = directory / numbered;
  }
  return name;
}
