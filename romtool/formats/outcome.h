// How each of the main window's flows ended. Every flow returns one of these; the window
// shows the one message the table below gives for it, and the terminal front end maps the
// same values to exit codes. Nothing decides by comparing message texts.
#pragma once

#include <string_view>

enum class MessageKind { kError, kInformation };

enum class Outcome {
  // The start's device search.
  kDeviceReady,       // a device was found and its information block read
  kDeviceInfoUnread,  // a device was found, but its information block could not be read
  kNoDevice,          // no pass-through backend or no supported device
  kDeviceBusy,        // another process holds the device: nothing was sent (also a flow's)

  // Endings without a message.
  kCancelled,  // a dialog or a confirmation was refused

  // Completions.
  kLoaded,
  kUpdated,
  kDownloaded,
  kErased,

  // Failures.
  kFileNotFound,
  kFileUnreadable,     // the file could not be read, or (after an update) read again
  kNotForThisDevice,   // the file's identity is not the device's
  kWriteFailed,        // a chunk or the commit of an update failed
  kWriteNotCompleted,  // the device did not report the end of programming an update
  kReadFailed,         // reading the ROM from the device failed
  kMismatch,           // the ROM read back differs from the file
  kHeaderNotBuilt,     // the device's regions give no usable range for a download
  kSaveFailed,
  kEraseFailed,
  kEraseNotCompleted,
  kDeviceInfoMissing,  // the information block was not read: nothing is written or matched
  kFileRangeUnusable,  // the file's range cannot be moved in whole blocks: nothing was sent
  kEraseMismatch,      // the erased range read back is not all 0xFF

  // The engine's safeguards and what it finds out beyond the flows above.
  kChecked,              // a dry run: every check passed, nothing was written
  kRefusedNoUpdates,     // the device's flags say it takes no updates
  kRefusedMounted,       // partitions of the device's disk are mounted
  kRefusedOlder,         // the file's firmware is older than the device's
  kRefusedSame,          // the file's firmware is the device's own version
  kBackupExists,         // the backup's name is taken: a backup never replaces a file
  kBackupFailed,         // the backup could not be made: nothing was written
  kOutsideRangeChanged,  // after a write, ROM outside its blocks differs from before
  kDeviceProgramming,    // the device answers busy: it is still programming
  kDeviceStateUnknown,   // the wait's polls failed: whether programming ended is unknown
  kFileExists,           // a download would replace a file, which was not allowed
  kInterrupted,          // stopped before the first write: nothing was written
  kNoSuchDevice,         // no attached device is the one asked for
  kSeveralDevices,       // several devices are attached and none was chosen for a write
  kFileDigestMismatch,   // the file's SHA-256 is not the one asked for: nothing was sent
  kDeviceSilent,         // the device the system shows did not answer the search's INQUIRY
  kDeviceUncertain,      // which of the library's slots is the device cannot be told
  kRangeOutsideRom,      // an erase range not all within the ROM: nothing was sent
};
// Keep equal to the last outcome + 1: tables and tests walk every outcome.
inline constexpr int kOutcomeCount = static_cast<int>(Outcome::kRangeOutsideRom) + 1;

// The message a flow ends with: its text and kind. `text` is empty for the outcomes that
// end without one (the start's and kCancelled).
struct OutcomeMessage {
  std::string_view text;
  MessageKind kind;
};
OutcomeMessage MessageOf(Outcome outcome);

// Said after a completion whose write had changed blocks outside it, which were then
// written back as they were ("the ROM outside the write range changed and was restored").
inline constexpr std::string_view kRepairedOutsideText =
    "書き込み範囲の外のＲＯＭが変化したため, 元に戻しました.";

// True for the four completions.
bool IsSuccess(Outcome outcome);

// A stable English name, for logs and the terminal's JSON ("file-not-found").
std::string_view NameOf(Outcome outcome);
