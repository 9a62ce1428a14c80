/*
 * Keeps the name, the window's text and the message kind of each outcome in one constant table,
 * and answers lookups from it. An outcome's numeric value is its index in the table, so a lookup
 * needs no search. That works only while rows and enumerators stay in step, which is checked at
 * compile time. Success is decided apart from the table, by an explicit list.
 */
#include "outcome.h"

#include <array>
#include <cstddef>

namespace {

// One row of the table. The views point at string literals, which last for the whole run, so
// callers may keep them.
struct OutcomeEntry {
  // Read only by the order check; lookups go by position.
  Outcome outcome;
  // More exact than the name of the exit code: kEraseMismatch is "erase-mismatch" here, but its
  // exit code 8 is named "verification-mismatch".
  std::string_view name;
  // Empty for some outcomes, kNoDevice and kChecked among them, so whoever shows a message must
  // expect an empty text.
  std::string_view text;
  MessageKind kind;
};

// Short forms for the last column of the table.
constexpr MessageKind kError = MessageKind::kError;
constexpr MessageKind kInformation = MessageKind::kInformation;

// One row per outcome, in the enum's order.
constexpr std::array kOutcomes{
    OutcomeEntry{Outcome::kDeviceReady, "device-ready", "", kInformation},
    OutcomeEntry{Outcome::kDeviceInfoUnread, "device-info-unread", "", kError},
    OutcomeEntry{Outcome::kNoDevice, "no-device", "", kError},
    OutcomeEntry{Outcome::kDeviceBusy, "device-busy", "機器は他のプログラムが使用中です.", kError},
    OutcomeEntry{Outcome::kCancelled, "cancelled", "", kInformation},
    OutcomeEntry{Outcome::kLoaded, "loaded", "ファイルの読み込みを完了しました.", kInformation},
    OutcomeEntry{Outcome::kUpdated, "updated", "ファームウェアの更新を完了しました.", kInformation},
    OutcomeEntry{Outcome::kDownloaded, "downloaded", "ダウンロードを完了しました.", kInformation},
    OutcomeEntry{Outcome::kErased, "erased", "ＲＯＭの消去を完了しました.", kInformation},
    OutcomeEntry{Outcome::kFileNotFound, "file-not-found", "ファイルが見つかりませんでした.",
                 kError},
    OutcomeEntry{Outcome::kFileUnreadable, "file-unreadable", "ファイルを読み出せませんでした.",
                 kError},
    OutcomeEntry{Outcome::kNotForThisDevice, "file-not-for-device",
                 "この機器用のファイルではありません.", kError},
    OutcomeEntry{Outcome::kWriteFailed, "device-write-failed", "機器への書き込みに失敗しました.",
                 kError},
    OutcomeEntry{Outcome::kWriteNotCompleted, "device-not-completed",
                 "機器への書き込みが完了しません.", kError},
    OutcomeEntry{Outcome::kReadFailed, "device-read-failed", "機器からの読み出しに失敗しました.",
                 kError},
    OutcomeEntry{Outcome::kMismatch, "verification-mismatch", "正しく書き込みできませんでした.",
                 kError},
    OutcomeEntry{Outcome::kHeaderNotBuilt, "header-not-built", "ヘッダ情報を作成できませんでした.",
                 kError},
    OutcomeEntry{Outcome::kSaveFailed, "save-failed", "ファイルに保存できませんでした.", kError},
    OutcomeEntry{Outcome::kEraseFailed, "erase-failed", "ＲＯＭの消去に失敗しました.", kError},
    OutcomeEntry{Outcome::kEraseNotCompleted, "erase-not-completed", "ＲＯＭの消去が完了しません.",
                 kError},
    OutcomeEntry{Outcome::kDeviceInfoMissing, "device-info-missing",
                 "機器の情報を読み出せませんでした.", kError},
    // The window reports these two as the write failures they are; the terminal says more.
    OutcomeEntry{Outcome::kFileRangeUnusable, "file-range-unusable",
                 "機器への書き込みに失敗しました.", kError},
    OutcomeEntry{Outcome::kEraseMismatch, "erase-mismatch", "ＲＯＭの消去に失敗しました.", kError},
    OutcomeEntry{Outcome::kChecked, "checked", "", kInformation},
    OutcomeEntry{Outcome::kRefusedNoUpdates, "refused-no-updates",
                 "この機器は更新を受け付けません.", kError},
    OutcomeEntry{Outcome::kRefusedMounted, "refused-mounted",
                 "機器のパーティションがマウントされています.", kError},
    OutcomeEntry{Outcome::kRefusedOlder, "refused-older",
                 "ファイルのファームウェアは機器のものより古いです.", kError},
    OutcomeEntry{Outcome::kRefusedSame, "refused-same",
                 "ファイルのファームウェアは機器と同じバージョンです.", kError},
    OutcomeEntry{Outcome::kBackupExists, "backup-exists", "バックアップファイルが既に存在します.",
                 kError},
    OutcomeEntry{Outcome::kBackupFailed, "backup-failed",
                 "バックアップを保存できませんでした. 機器には何も書き込んでいません.", kError},
    OutcomeEntry{Outcome::kOutsideRangeChanged, "outside-range-changed",
                 "書き込み範囲の外のＲＯＭが変化しました.", kError},
    OutcomeEntry{Outcome::kDeviceProgramming, "device-programming",
                 "機器は書き込み処理中です. しばらくしてからやり直してください.", kError},
    OutcomeEntry{Outcome::kDeviceStateUnknown, "device-state-unknown",
                 "機器の状態を読み出せませんでした.", kError},
    OutcomeEntry{Outcome::kFileExists, "file-exists", "ファイルが既に存在します.", kError},
    OutcomeEntry{Outcome::kInterrupted, "interrupted",
                 "中断しました. 機器には何も書き込んでいません.", kError},
    OutcomeEntry{Outcome::kNoSuchDevice, "no-such-device", "指定された機器が見つかりません.",
                 kError},
    OutcomeEntry{Outcome::kSeveralDevices, "several-devices",
                 "複数の機器が接続されています. 機器を選んでください.", kError},
    OutcomeEntry{Outcome::kFileDigestMismatch, "digest-mismatch",
                 "ファイルのSHA-256が指定の値と一致しません. 機器には何も書き込んでいません.",
                 kError},
    OutcomeEntry{Outcome::kDeviceSilent, "device-silent",
                 "機器が応答しません. 機器には何も書き込んでいません.", kError},
    OutcomeEntry{Outcome::kDeviceUncertain, "device-uncertain",
                 "機器を特定できません. 機器には何も書き込んでいません.", kError},
    OutcomeEntry{Outcome::kRangeOutsideRom, "range-outside-rom",
                 "消去範囲がＲＯＭの範囲外です. 機器には何も書き込んでいません.", kError},
};

// Compares each row's outcome with its index. If the rows of kDeviceBusy (3) and kCancelled (4)
// were swapped, index 3 would hold the value 4 and the result would be false.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (static_cast<std::size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return true;
}
// Both halves are needed. The order check looks only at rows that exist, so a missing last row
// would pass it; the size comparison catches that. A new outcome therefore needs its row at the
// matching place and a matching kOutcomeCount before this compiles.
static_assert(kOutcomes.size() == kOutcomeCount && InEnumOrder(),
              "kOutcomes lists every outcome once, in the enum's order");

// The index is not checked, so `outcome` must be one of the enumerators and not a number cast from
// elsewhere.
const OutcomeEntry& EntryOf(Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

}  // namespace

// Gives the window's wording. TerminalMessageOf and VerifyMessageOf replace it for a few outcomes
// and come here for the others.
OutcomeMessage MessageOf(Outcome outcome) {
  const OutcomeEntry& entry = EntryOf(outcome);
  return {entry.text, entry.kind};
}

// True only for finished work on a file or the ROM. It is narrower than exit code 0 and than
// kInformation: kDeviceReady and kChecked have both and still give false here, so neither can
// stand in for this test.
bool IsSuccess(Outcome outcome) {
  return outcome == Outcome::kLoaded || outcome == Outcome::kUpdated ||
         outcome == Outcome::kDownloaded || outcome == Outcome::kErased;
}

// Unlike the message text, the name is filled in for every outcome.
std::string_view NameOf(Outcome outcome) {
  return EntryOf(outcome).name;
}
