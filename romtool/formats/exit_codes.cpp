/*
 * Reduces the many outcomes of a run to what a calling script and a terminal user need. An outcome
 * becomes an exit code, and that code in turn becomes a JSON result name or a rank for comparing
 * several devices. Messages take a separate path: the verify texts fall back to the terminal
 * texts, which fall back to the outcome table behind MessageOf. No state is kept, so the functions
 * can be called in any order.
 */
#include "exit_codes.h"

#include <cstddef>
#include <iterator>

// The numbers are typed into the text, not taken from ExitCode, so a code that is added or changed
// there must be changed here by hand.
const char* const kExitCodesHelp =
    "Exit codes:\n"
    "   0  success\n"
    "   2  usage error (bad arguments, an invalid erase address)\n"
    "   3  no supported device found\n"
    "   4  file not found, unreadable, not valid, or its range cannot be written\n"
    "   5  file not for this device\n"
    "   6  writing to the device failed\n"
    "   7  the device did not complete programming\n"
    "   8  the device's ROM differs from the file (or is not erased), or ROM outside\n"
    "      the write changed\n"
    "   9  reading from the device failed, or its state while programming\n"
    "  10  saving the file failed\n"
    "  11  cancelled: a confirmation was refused or could not be asked (use --yes)\n"
    "  12  the device is in use by another process or still programming; nothing was sent\n"
    "  13  the device's information could not be read; nothing was written\n"
    "  14  the file exists and would be replaced (a backup never is; download: --force)\n"
    "  15  refused: the device takes no updates or its disk is in use, mounted or held\n"
    "      by another program (--force), or the file is older than the device's\n"
    "      firmware or the same (--allow-older, --allow-reinstall)\n"
    "  16  devices are present but cannot be opened (permissions)\n"
    "  17  the file's SHA-256 is not the one --sha256 names; nothing was written\n"
    " 130  interrupted before anything was written\n";

// Several outcomes share one code, so the mapping cannot be reversed: kMismatch, kEraseMismatch
// and kOutsideRangeChanged all give 8. The switch has no default, which lets a compiler that warns
// about unhandled enumerators point out a new outcome without a case.
int ExitCodeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDeviceReady:
    case Outcome::kLoaded:
    case Outcome::kUpdated:
    case Outcome::kDownloaded:
    case Outcome::kErased:
      return kExitOk;
    case Outcome::kNoDevice:
      return kExitNoDevice;
    case Outcome::kDeviceBusy:
      return kExitBusy;
    case Outcome::kDeviceInfoUnread:
    case Outcome::kDeviceInfoMissing:
      return kExitDeviceUnknown;
    case Outcome::kCancelled:
      return kExitCancelled;
    case Outcome::kFileNotFound:
    case Outcome::kFileUnreadable:
    case Outcome::kFileRangeUnusable:
      return kExitFileUnusable;
    case Outcome::kNotForThisDevice:
      return kExitWrongDevice;
    case Outcome::kWriteFailed:
    case Outcome::kEraseFailed:
      return kExitWriteFailed;
    case Outcome::kWriteNotCompleted:
    case Outcome::kEraseNotCompleted:
      return kExitNotCompleted;
    case Outcome::kMismatch:
    case Outcome::kEraseMismatch:
      return kExitMismatch;
    case Outcome::kReadFailed:
    case Outcome::kHeaderNotBuilt:
      return kExitReadFailed;
    case Outcome::kSaveFailed:
    case Outcome::kBackupFailed:
      return kExitSaveFailed;
    case Outcome::kChecked:
      return kExitOk;
    case Outcome::kRefusedNoUpdates:
    case Outcome::kRefusedMounted:
    case Outcome::kRefusedOlder:
    case Outcome::kRefusedSame:
      return kExitRefused;
    case Outcome::kBackupExists:
    case Outcome::kFileExists:
      return kExitFileExists;
    case Outcome::kOutsideRangeChanged:
      return kExitMismatch;
    case Outcome::kDeviceProgramming:
      return kExitBusy;
    case Outcome::kDeviceStateUnknown:
      return kExitReadFailed;
    case Outcome::kInterrupted:
      return kExitInterrupted;
    case Outcome::kNoSuchDevice:
      return kExitNoDevice;
    case Outcome::kSeveralDevices:
      // The caller has to name one device, so this counts as a usage error and not as a device
      // failure.
      return kExitUsage;
    case Outcome::kFileDigestMismatch:
      return kExitDigestMismatch;
    case Outcome::kDeviceSilent:
      return kExitNoDevice;
    case Outcome::kDeviceUncertain:
    case Outcome::kRangeOutsideRom:
      return kExitRefused;
  }
  // Reached only by a value that has no case above.
  return kExitUsage;
}

// Names the class of the result, not the exact outcome: a failed erase gives code 6 and so
// "device-write-failed", while NameOf gives "erase-failed". A code outside the list, such as 1,
// gives "error".
const char* ResultName(int exitCode) {
  switch (exitCode) {
    case kExitOk:
      return "ok";
    case kExitUsage:
      return "usage-error";
    case kExitNoDevice:
      return "no-device";
    case kExitFileUnusable:
      return "file-unreadable";
    case kExitWrongDevice:
      return "file-not-for-device";
    case kExitWriteFailed:
      return "device-write-failed";
    case kExitNotCompleted:
      return "device-not-completed";
    case kExitMismatch:
      return "verification-mismatch";
    case kExitReadFailed:
      return "device-read-failed";
    case kExitSaveFailed:
      return "save-failed";
    case kExitCancelled:
      return "cancelled";
    case kExitBusy:
      return "device-busy";
    case kExitDeviceUnknown:
      return "device-info-unreadable";
    case kExitFileExists:
      return "file-exists";
    case kExitRefused:
      return "refused";
    case kExitNoAccess:
      return "no-access";
    case kExitDigestMismatch:
      return "digest-mismatch";
    case kExitInterrupted:
      return "interrupted";
  }
  return "error";
}

namespace {

// The rank of a code is its position in the table, because the numbers themselves say nothing
// about severity: kExitInterrupted is 130 but ranks 1, just above success. A new exit code needs a
// place here, or it ranks as 18, above all the listed ones.
int Severity(int exitCode) {
  // Least severe first.
  static constexpr int kOrder[] = {
      kExitOk,       kExitInterrupted, kExitCancelled,     kExitUsage,          kExitFileExists,
      kExitRefused,  kExitWrongDevice, kExitFileUnusable,  kExitDigestMismatch, kExitNoDevice,
      kExitNoAccess, kExitBusy,        kExitDeviceUnknown, kExitSaveFailed,     kExitReadFailed,
      kExitMismatch, kExitWriteFailed, kExitNotCompleted};
  for (std::size_t i = 0; i < std::size(kOrder); ++i) {
    if (kOrder[i] == exitCode) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kOrder));  // unknown: the worst
}

}  // namespace

// On equal rank `a` stays, so among unknown codes the first one is kept. With 3 and 8 the ranks
// are 9 and 15, and the result is 8. kExitOk ranks 0, which makes it a neutral starting value when
// the codes of several devices are folded together.
int WorseExitCode(int a, int b) {
  return Severity(b) > Severity(a) ? b : a;
}

// Only the two outcomes whose table text is the same as that of a plain write or erase failure get
// their own text here.
OutcomeMessage TerminalMessageOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFileRangeUnusable:
      // "The file's address range cannot be written in whole 64 KiB blocks."
      return {"ファイルのアドレス範囲は 64 KiB 単位で書き込めません.", MessageKind::kError};
    case Outcome::kEraseMismatch:
      // "The ROM read back after the erase is not all 0xFF."
      return {"消去後のＲＯＭが 0xFF になっていません.", MessageKind::kError};
    default:
      return MessageOf(outcome);
  }
}

// The table's texts for these outcomes speak of a finished update or a failed write, which would
// mislead after a mere comparison. Outcomes without a case, such as a failed read, keep the
// terminal's message.
OutcomeMessage VerifyMessageOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUpdated:
      // "The device's ROM matches the file."
      return {"機器のＲＯＭはファイルと一致しています.", MessageKind::kInformation};
    case Outcome::kMismatch:
      // "The device's ROM does not match the file."
      return {"機器のＲＯＭはファイルと一致しません.", MessageKind::kError};
    case Outcome::kFileDigestMismatch:
      // "The file's SHA-256 is not the value given." (nothing would have been written)
      return {"ファイルのSHA-256が指定の値と一致しません.", MessageKind::kError};
    default:
      return TerminalMessageOf(outcome);
  }
}
