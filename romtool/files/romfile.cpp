#include "romfile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The few calls the C++ library has no portable form of: paths outside the narrow code
// page on Windows, exclusive creation, opening regular files only, flushing a file to the
// storage device, and telling whether a process still runs.
#if defined(_WIN32)
bool IsRegularFile(const fs::path& path) {
  struct _stat64 status;
  return _wstat64(path.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}
std::FILE* OpenRegularForReading(const fs::path& path) {
  if (!IsRegularFile(path)) return nullptr;
  const int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return nullptr;
  struct _stat64 status;
  if (_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) _close(fd);
  return file;
}
int CreateExclusive(const fs::path& path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
std::FILE* StreamOf(int fd) {
  return _fdopen(fd, "wb");
}
void CloseDescriptor(int fd) {
  _close(fd);
}
bool SyncToDevice(std::FILE* file) {
  return _commit(_fileno(file)) == 0;
}
std::optional<std::uint64_t> SizeOf(std::FILE* file) {
  struct _stat64 status;
  if (_fstat64(_fileno(file), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}
unsigned long CurrentProcess() {
  return static_cast<unsigned long>(_getpid());
}
// Temporary files are judged by their age alone here, so the computer's name is not needed.
std::string HostName() {
  return "";
}
constexpr bool kJudgeByProcess = false;
bool ProcessExists(unsigned long) {
  return true;
}
#else
std::FILE* OpenRegularForReading(const fs::path& path) {
  // Looked at before it is opened: opening a device can start it (a watchdog, a tape).
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  // Non-blocking, so that a FIFO put in place of the file meanwhile cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // What counts is the file that was opened, not what the name held a moment before.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}
int CreateExclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
std::FILE* StreamOf(int fd) {
  return ::fdopen(fd, "wb");
}
void CloseDescriptor(int fd) {
  ::close(fd);
}
bool SyncToDevice(std::FILE* file) {
  return ::fsync(::fileno(file)) == 0;
}
std::optional<std::uint64_t> SizeOf(std::FILE* file) {
  struct stat status;
  if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}
unsigned long CurrentProcess() {
  return static_cast<unsigned long>(::getpid());
}
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
constexpr bool kJudgeByProcess = true;
bool ProcessExists(unsigned long pid) {
  // 0 and values beyond pid_t would address groups of processes or wrap; such a name was
  // not made by a save, so its process is taken to run.
  if (pid == 0 || pid > 0x3FFFFFFFul) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
#endif

// Body bytes per read or write request: how often the progress can move, against the cost
// of each request (a whole image takes four). Load and save move the body in place; compare
// reads it into a buffer of this size on the stack.
constexpr std::uint32_t kChunkSize = 0x20000;

// One progress step per KiB of image index.
constexpr std::uint32_t kProgressUnit = 1024;

// Names tried for the temporary file of a save before giving up.
constexpr int kTemporaryNameAttempts = 16;

// Symbolic links followed from a name to the file it stands for, as many as Linux follows.
constexpr int kLinkHops = 40;

// A temporary file of a save not modified for this long belongs to a save that ended
// without removing it: a save writes its whole file within seconds.
constexpr std::chrono::minutes kStaleAfter{10};

// The range tests of a file header: the body is not empty and every body byte falls inside
// the image.
RomHeaderProblem RangeProblem(const RomFileHeader& header) {
  if (header.imageStart >= header.imageEnd) return RomHeaderProblem::kEmptyRange;
  if (header.imageBase > header.imageStart) return RomHeaderProblem::kBaseAboveStart;
  if (header.imageEnd - header.imageBase > kRomImageLastIndex) {
    return RomHeaderProblem::kBeyondImage;
  }
  return RomHeaderProblem::kNone;
}

bool RangeFitsImage(const RomFileHeader& header) {
  return RangeProblem(header) == RomHeaderProblem::kNone;
}

std::uint32_t Le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void StartProgress(ProgressBar& progress, const RomFileHeader& header) {
  progress.SetPosition(0);
  progress.SetMin(0);
  progress.SetMax(static_cast<int>((header.imageEnd - header.imageStart + 1) >> 10));
}

// Steps the bar as a byte-by-byte transfer would have after handling the `count` bytes at
// image indexes first..first + count - 1: once for every index i there with (i + 1) a
// multiple of 1024.
void StepProgress(ProgressBar& progress, std::uint32_t first, std::size_t count) {
  const std::size_t steps = (first + count) / kProgressUnit - first / kProgressUnit;
  for (std::size_t n = 0; n < steps; ++n) progress.StepBy(1);
}

// Unbuffered, so that each body request goes straight between the file and the caller's
// buffer and a short count means exactly the bytes that were moved.
std::FILE* Unbuffered(std::FILE* file) {
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

std::FILE* OpenForReading(const fs::path& path) {
  return Unbuffered(OpenRegularForReading(path));
}

// Closes the file of a load or compare. A close after a failure cannot change the result.
std::int32_t CloseAfterReading(std::FILE* file, std::int32_t result) {
  const bool closed = std::fclose(file) == 0;
  if (result != kRomFileOk) return result;
  return closed ? kRomFileOk : kRomFileCloseFailed;
}

std::int32_t ReadHeader(std::FILE* file, RomFileHeader& header) {
  std::array<std::uint8_t, kRomFileHeaderSize> bytes;
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return kRomFileReadFailed;
  DecodeRomFileHeader(bytes, header);
  return CheckRomFileHeader(header) == RomHeaderProblem::kNone ? kRomFileOk : kRomFileBadHeader;
}

// Reads the body into its place and leaves 0xFF everywhere else in the image. Each byte is
// written once: the image outside the body is filled first, the body's own span only where
// the file fell short of it.
std::int32_t LoadBody(std::FILE* file, const RomFileHeader& header, RomImage& image,
                      ProgressBar& progress) {
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  std::fill(image.begin(), image.begin() + index, 0xFF);
  std::fill(image.begin() + index + left, image.end(), 0xFF);
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t got = std::fread(image.data() + index, 1, wanted, file);
    StepProgress(progress, index, got);
    if (got != wanted) {
      std::fill(image.begin() + index + got, image.begin() + index + left, 0xFF);
      return kRomFileReadFailed;
    }
    index += static_cast<std::uint32_t>(got);
    left -= static_cast<std::uint32_t>(got);
  }
  return kRomFileOk;
}

std::int32_t CompareBody(std::FILE* file, const RomFileHeader& header, const RomImage& image,
                         ProgressBar& progress) {
  std::uint8_t chunk[kChunkSize];
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t got = std::fread(chunk, 1, wanted, file);
    const std::uint8_t* expected = image.data() + index;
    std::size_t equal = got;
    if (got > 0 && std::memcmp(chunk, expected, got) != 0) {
      equal = static_cast<std::size_t>(std::mismatch(chunk, chunk + got, expected).first - chunk);
    }
    StepProgress(progress, index, equal);
    if (equal != got) return kRomFileMismatch;
    if (got != wanted) return kRomFileReadFailed;
    index += static_cast<std::uint32_t>(got);
    left -= static_cast<std::uint32_t>(got);
  }
  return kRomFileOk;
}

// ---------------------------------------------------------------------------------------
// Temporary files of a save: ".romtool-<target>-<host>-<pid>-<random>.tmp"

constexpr std::string_view kTemporaryPrefix = ".romtool-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// FNV-1a: a hash that stays the same across processes, builds and systems.
std::uint32_t StableHash(std::string_view text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193u;
  }
  return hash;
}

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

// A file name as its bytes in UTF-8 (the bytes themselves on POSIX systems).
std::string NameBytes(const fs::path& name) {
  const std::u8string text = name.u8string();
  return std::string(text.begin(), text.end());
}

// ".romtool-<target>-<host>-": what every temporary file of a save of `target` made on
// this computer begins with.
std::string TemporaryPrefix(const fs::path& target) {
  return std::string(kTemporaryPrefix) + Hex8(StableHash(NameBytes(target.filename()))) + "-" +
         Hex8(StableHash(HostName())) + "-";
}

std::uint32_t RandomTag() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) +
      0x9E3779B97F4A7C15u * ++counter;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  return static_cast<std::uint32_t>(x);
}

// A name for the temporary file of a save, in the target's directory so that the final
// rename stays within one file system. Uniqueness comes from the exclusive create; the
// process number and the random tag only make a clash unlikely.
fs::path TemporaryName(const fs::path& target) {
  const std::string name = TemporaryPrefix(target) + std::to_string(CurrentProcess()) + "-" +
                           Hex8(RandomTag()) + std::string(kTemporarySuffix);
  return target.parent_path() / name;
}

bool IsHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The temporary file `name` in the directory of a save of `target`, if it is one of ours:
// its kind, and for the current kind the process that made it (0 when it was made on
// another computer).
enum class TemporaryKind { kNotOurs, kCurrent, kFormer };
TemporaryKind ParseTemporary(std::string_view name, const fs::path& target, unsigned long& pid) {
  pid = 0;
  const std::string_view suffix = kTemporarySuffix;
  if (name.size() <= kTemporaryPrefix.size() + suffix.size() ||
      name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return TemporaryKind::kNotOurs;
  }
  // The form of earlier versions, ".romtool-<random>.tmp", made for any file name.
  const std::string_view middle =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - suffix.size());
  if (middle.size() == 8 && IsHexDigits(middle)) return TemporaryKind::kFormer;

  // <target>-<host>-<pid>-<random>
  const std::string target8 = Hex8(StableHash(NameBytes(target.filename())));
  const std::string host8 = Hex8(StableHash(HostName()));
  if (middle.size() < 8 + 1 + 8 + 1 + 1 + 1 + 8 || middle.substr(0, 8) != target8 ||
      middle[8] != '-' || !IsHexDigits(middle.substr(9, 8)) || middle[17] != '-' ||
      middle[middle.size() - 9] != '-' || !IsHexDigits(middle.substr(middle.size() - 8))) {
    return TemporaryKind::kNotOurs;
  }
  const std::string_view digits = middle.substr(18, middle.size() - 18 - 9);
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return TemporaryKind::kNotOurs;
  }
  std::uint64_t number = 0;  // ten digits at most: no overflow
  for (const char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
  if (middle.substr(9, 8) == host8 && number <= std::numeric_limits<unsigned long>::max()) {
    pid = static_cast<unsigned long>(number);
  }
  return TemporaryKind::kCurrent;
}

// Removes the temporary files that earlier saves of `target` left behind: ours by name,
// regular files, and stale (see SaveRomFile). Best effort: nothing here fails the save.
void RemoveStaleTemporaries(RomFileSink& sink, const fs::path& target) {
  try {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
      const fs::directory_entry& entry = *entries;
      unsigned long pid = 0;
      const TemporaryKind kind = ParseTemporary(NameBytes(entry.path().filename()), target, pid);
      if (kind == TemporaryKind::kNotOurs) continue;
      std::error_code statusError;
      if (!fs::is_regular_file(entry.symlink_status(statusError)) || statusError) continue;
      const auto modified = fs::last_write_time(entry.path(), statusError);
      if (statusError) continue;
      const bool old = now - modified > kStaleAfter;
      const bool orphan = kJudgeByProcess && kind == TemporaryKind::kCurrent && pid != 0 &&
                          pid != CurrentProcess() && !ProcessExists(pid);
      if (old || orphan) sink.Remove(entry.path());
    }
  } catch (...) {
    // A name that cannot be converted, or no memory: the stale files wait for a later save.
  }
}

std::FILE* CreateTemporary(RomFileSink& sink, const fs::path& target, fs::path& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = TemporaryName(target);
    bool alreadyExists = false;
    if (std::FILE* file = sink.CreateNew(temporary, alreadyExists)) return file;
    if (!alreadyExists) return nullptr;
  }
  return nullptr;
}

// Whether the kernel's rule for links in shared folders (fs.protected_symlinks) lets this
// process follow `link`: in a sticky folder that everyone may write (/tmp), only a link of
// this user's or of the folder's owner. The save follows links by itself, so it keeps the
// rule itself, whatever the system's setting.
bool MayFollow(const fs::path& link) {
#ifdef _WIN32
  (void)link;
  return true;
#else
  struct stat linkStat, folderStat;
  const fs::path folder = link.has_parent_path() ? link.parent_path() : fs::path(".");
  if (::lstat(link.c_str(), &linkStat) != 0 || ::stat(folder.c_str(), &folderStat) != 0) {
    return false;
  }
  const bool shared = (folderStat.st_mode & S_ISVTX) != 0 && (folderStat.st_mode & S_IWOTH) != 0;
  return !shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == folderStat.st_uid;
#endif
}

// The file that `name` stands for: `name` itself, or, for a symbolic link, the existing
// file at the end of its chain of links. False for a chain that does not end, that ends
// at nothing (a save would make a file wherever a planted link points), or that passes a
// link the kernel would not follow for this user.
bool FollowLinks(const fs::path& name, fs::path& file) {
  file = name;
  for (int hop = 0; hop <= kLinkHops; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) {
      return hop == 0 || fs::exists(fs::symlink_status(file, error));
    }
    if (!MayFollow(file)) return false;
    const fs::path link = fs::read_symlink(file, error);
    if (error) return false;
    file = link.is_absolute() ? link : file.parent_path() / link;
  }
  return false;
}

std::int32_t WriteContents(RomFileSink& sink, std::FILE* file, const RomFileHeader& header,
                           const RomImage& image, ProgressBar& progress) {
  if (sink.Write(file, &header, sizeof header) != sizeof header) return kRomFileWriteFailed;
  StartProgress(progress, header);
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t stored = std::min(sink.Write(file, image.data() + index, wanted), wanted);
    StepProgress(progress, index, stored);
    if (stored != wanted) return kRomFileWriteFailed;
    index += static_cast<std::uint32_t>(stored);
    left -= static_cast<std::uint32_t>(stored);
  }
  return kRomFileOk;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header

bool DecodeRomFileHeader(std::span<const std::uint8_t> bytes, RomFileHeader& header) {
  if (bytes.size() < kRomFileHeaderSize) return false;
  const std::uint8_t* const p = bytes.data();
  RomFileHeader decoded;
  decoded.fileMagic = Le32(p + offsetof(RomFileHeader, fileMagic));
  decoded.headerVersion = Le32(p + offsetof(RomFileHeader, headerVersion));
  decoded.regionMask = Le32(p + offsetof(RomFileHeader, regionMask));
  decoded.lastRegionVersion = Le32(p + offsetof(RomFileHeader, lastRegionVersion));
  std::memcpy(decoded.vendorId.data(), p + offsetof(RomFileHeader, vendorId),
              decoded.vendorId.size());
  std::memcpy(decoded.productId.data(), p + offsetof(RomFileHeader, productId),
              decoded.productId.size());
  decoded.imageStart = Le32(p + offsetof(RomFileHeader, imageStart));
  decoded.imageEnd = Le32(p + offsetof(RomFileHeader, imageEnd));
  decoded.imageBase = Le32(p + offsetof(RomFileHeader, imageBase));
  for (int i = 0; i < kRegionCount; ++i) {
    const std::uint8_t* const entry = p + offsetof(RomFileHeader, regions) + sizeof(RomRegion) * i;
    decoded.regions[i] = RomRegion{Le32(entry), Le32(entry + 4), Le32(entry + 8)};
  }
  std::memcpy(decoded.reserved.data(), p + offsetof(RomFileHeader, reserved),
              decoded.reserved.size());
  decoded.endMark = Le32(p + offsetof(RomFileHeader, endMark));
  header = decoded;
  return true;
}

RomHeaderProblem CheckRomFileHeader(const RomFileHeader& header) {
  if (header.fileMagic != kRomFileMagic) return RomHeaderProblem::kBadMagic;
  return RangeProblem(header);
}

const char* DescribeRomHeaderProblem(RomHeaderProblem problem) {
  switch (problem) {
    case RomHeaderProblem::kNone:
      return "the header is valid";
    case RomHeaderProblem::kBadMagic:
      return "the file does not start with \"0RVN\"";
    case RomHeaderProblem::kEmptyRange:
      return "imageStart is not below imageEnd";
    case RomHeaderProblem::kBaseAboveStart:
      return "imageBase is above imageStart";
    case RomHeaderProblem::kBeyondImage:
      return "imageEnd lies more than 0x7FFFF above imageBase";
  }
  return "the header has an unknown problem";
}

// ---------------------------------------------------------------------------------------
// Load, compare, save

bool LongerThanAnyRomFile(std::uint64_t size) {
  return size > kLongestRomFile;
}

std::int32_t LoadRomFile(const fs::path& fileName, RomFileHeader& header, RomImage& image,
                         ProgressBar& progress, std::vector<std::uint8_t>* rest) {
  if (rest != nullptr) rest->clear();
  std::FILE* file = OpenForReading(fileName);
  if (file == nullptr) {
    image.fill(0xFF);
    return kRomFileOpenFailed;
  }
  // Refused before it is read: no valid file is that long (a huge or sparse file would
  // otherwise be read to its end for the digest).
  if (!SizeOf(file) || LongerThanAnyRomFile(*SizeOf(file))) {
    image.fill(0xFF);
    return CloseAfterReading(file, kRomFileReadFailed);
  }
  std::int32_t result = ReadHeader(file, header);
  if (result == kRomFileOk) {
    StartProgress(progress, header);
    result = LoadBody(file, header, image, progress);
  } else {
    image.fill(0xFF);
  }
  if (result == kRomFileOk && rest != nullptr) {
    // What follows the body, from this same open file, never more than a valid file holds:
    // one that grew meanwhile is refused.
    const std::uint64_t body = std::uint64_t{header.imageEnd} - header.imageStart + 1;
    const std::size_t room = static_cast<std::size_t>(kLongestRomFile - kRomFileHeaderSize - body);
    rest->resize(room + 1);
    const std::size_t got = std::fread(rest->data(), 1, rest->size(), file);
    rest->resize(got);
    if (std::ferror(file) || got > room) result = kRomFileReadFailed;
  }
  return CloseAfterReading(file, result);
}

std::int32_t CompareRomFile(const fs::path& fileName, RomFileHeader& header, const RomImage& image,
                            ProgressBar& progress) {
  std::FILE* file = OpenForReading(fileName);
  if (file == nullptr) return kRomFileOpenFailed;
  if (!SizeOf(file) || LongerThanAnyRomFile(*SizeOf(file))) {
    return CloseAfterReading(file, kRomFileReadFailed);
  }
  std::int32_t result = ReadHeader(file, header);
  if (result == kRomFileOk) {
    StartProgress(progress, header);
    result = CompareBody(file, header, image, progress);
  }
  return CloseAfterReading(file, result);
}

std::int32_t SaveRomFile(const fs::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress, RomFileSaveMode mode) {
  RomFileSink sink;
  return SaveRomFile(fileName, header, image, progress, sink, mode);
}

std::int32_t SaveRomFile(const fs::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress, RomFileSink& sink,
                         RomFileSaveMode mode) {
  // The caller should never pass such a header (BuildRomHeader refuses to make one), but
  // writing it would read outside the image.
  if (!RangeFitsImage(header)) return kRomFileWriteFailed;

  const bool replace = mode == RomFileSaveMode::kReplaceExisting;
  fs::path target = fileName;
  bool replacesFile = false;
  std::error_code error;
  if (replace) {
    if (!FollowLinks(fileName, target)) return kRomFileOpenFailed;
    const fs::file_status status = fs::status(target, error);
    // Replacing a directory, a FIFO or a device would not write it but drop it.
    if (fs::exists(status) && !fs::is_regular_file(status)) return kRomFileOpenFailed;
    replacesFile = fs::is_regular_file(status);
  } else if (fs::exists(fs::symlink_status(fileName, error))) {
    // Checked again, without a gap, by the rename at the end; this only saves the work.
    return kRomFileOpenFailed;
  }

  RemoveStaleTemporaries(sink, target);
  fs::path temporary;
  std::FILE* file = CreateTemporary(sink, target, temporary);
  if (file == nullptr) return kRomFileOpenFailed;
  if ((replacesFile && !sink.KeepAttributes(file, target)) ||
      (mode == RomFileSaveMode::kNewPrivateFile && !sink.MakePrivate(file))) {
    sink.Close(file);
    sink.Remove(temporary);
    return kRomFileOpenFailed;
  }

  std::int32_t result = WriteContents(sink, file, header, image, progress);
  if (result == kRomFileOk && !sink.Flush(file)) result = kRomFileWriteFailed;
  const bool closed = sink.Close(file);
  if (result == kRomFileOk && !closed) result = kRomFileCloseFailed;
  // A target that cannot be replaced, or a new name that is taken meanwhile, is a file
  // that cannot be created; what is there stays as it was.
  if (result == kRomFileOk &&
      !(replace ? sink.Replace(temporary, target) : sink.RenameNew(temporary, target))) {
    result = kRomFileOpenFailed;
  }
  if (result != kRomFileOk) sink.Remove(temporary);
  return result;
}

bool BuildRomHeader(const DeviceInfo& info, RomFileHeader& header) {
  header = RomFileHeader{};
  header.fileMagic = kRomFileMagic;
  header.headerVersion = kRomHeaderVersion;
  header.endMark = kRomHeaderEndMark;
  // The load flow accepts a file only for the device named here, so a download carries
  // the identity of the device it came from.
  header.vendorId = info.vendorId;
  header.productId = info.productId;

  std::uint32_t lowest = 0xFFFFFFFF;
  std::uint32_t highest = 0;
  for (int i = 0; i < kRegionCount; ++i) {
    const RomRegion& region = info.regions[i];
    if (region.version == kVersionAbsent) {
      header.regions[i] = RomRegion{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
      continue;
    }
    header.regions[i] = region;
    header.regionMask |= kRegionMaskBits[i];
    header.lastRegionVersion = region.version;
    lowest = std::min(lowest, region.start);
    highest = std::max(highest, region.end);
  }
  if (lowest == 0xFFFFFFFF || highest == 0) return false;

  header.imageStart = lowest;
  header.imageEnd = highest;
  header.imageBase = lowest < kRomImageSize ? 0 : lowest & ~(kRomImageSize - 1);
  // A span that does not fit the image could be neither read from the device into it nor
  // saved from it.
  return RangeFitsImage(header);
}

// ---------------------------------------------------------------------------------------
// RomFileSink: the real file system

std::FILE* RomFileSink::CreateNew(const fs::path& path, bool& alreadyExists) {
  const int fd = CreateExclusive(path);
  alreadyExists = fd < 0 && errno == EEXIST;
  if (fd < 0) return nullptr;
  std::FILE* file = StreamOf(fd);
  if (file == nullptr) {
    CloseDescriptor(fd);
    Remove(path);
  }
  return Unbuffered(file);
}

bool RomFileSink::KeepAttributes(std::FILE* file, const fs::path& original) {
#if defined(_WIN32)
  // Windows keeps no permission bits; a read-only file cannot be replaced at all.
  (void)file;
  (void)original;
  return true;
#else
  struct stat status;
  if (::stat(original.c_str(), &status) != 0) return false;
  const int fd = ::fileno(file);
  // Owner and group only where allowed (as root, or a group of the caller's); otherwise the
  // file becomes the caller's, as any new file would.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
    // Not allowed: the caller's owner and group stay.
  }
  return ::fchmod(fd, status.st_mode & 0777) == 0;
#endif
}

bool RomFileSink::MakePrivate(std::FILE* file) {
#if defined(_WIN32)
  (void)file;
  return true;
#else
  return ::fchmod(::fileno(file), 0600) == 0;
#endif
}

std::size_t RomFileSink::Write(std::FILE* file, const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, file);
}

bool RomFileSink::Flush(std::FILE* file) {
  return std::fflush(file) == 0 && SyncToDevice(file);
}

bool RomFileSink::Close(std::FILE* file) {
  return std::fclose(file) == 0;
}

bool RomFileSink::Replace(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return !error;
}

bool RomFileSink::RenameNew(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
  // The C library's rename never replaces an existing file on Windows.
  return _wrename(from.c_str(), to.c_str()) == 0;
#else
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
#endif
  // A file system without that rename: a second name, which never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());  // the file stays under `to`
  return true;
#endif
}

void RomFileSink::Remove(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}
