// Every outcome of the flows and the one message the window shows for it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "outcome.h"

namespace {

// Holds one row per outcome with its expected text and message kind, and checks MessageOf,
// IsSuccess and NameOf against it. The row count and the uniqueness of the names work together:
// neither alone shows that the table is complete. IsSuccess is not listed in the table but derived
// from the text and the kind of the row.
TEST(Outcomes, EachHasItsMessageAndKind) {
  constexpr MessageKind E = MessageKind::kError, I = MessageKind::kInformation;
  const struct {
    Outcome outcome;
    std::string text;
    MessageKind kind;
  } table[] = {
      // The start's search and a cancelled dialog end without a message.
      {Outcome::kDeviceReady, "", I},
      {Outcome::kDeviceInfoUnread, "", E},
      {Outcome::kNoDevice, "", E},
      {Outcome::kCancelled, "", I},
      {Outcome::kDeviceBusy, "機器は他のプログラムが使用中です.", E},
      {Outcome::kLoaded, "ファイルの読み込みを完了しました.", I},
      {Outcome::kUpdated, "ファームウェアの更新を完了しました.", I},
      {Outcome::kDownloaded, "ダウンロードを完了しました.", I},
      {Outcome::kErased, "ＲＯＭの消去を完了しました.", I},
      {Outcome::kFileNotFound, "ファイルが見つかりませんでした.", E},
      {Outcome::kFileUnreadable, "ファイルを読み出せませんでした.", E},
      {Outcome::kNotForThisDevice, "この機器用のファイルではありません.", E},
      {Outcome::kWriteFailed, "機器への書き込みに失敗しました.", E},
      {Outcome::kWriteNotCompleted, "機器への書き込みが完了しません.", E},
      {Outcome::kReadFailed, "機器からの読み出しに失敗しました.", E},
      {Outcome::kMismatch, "正しく書き込みできませんでした.", E},
      {Outcome::kHeaderNotBuilt, "ヘッダ情報を作成できませんでした.", E},
      {Outcome::kSaveFailed, "ファイルに保存できませんでした.", E},
      {Outcome::kEraseFailed, "ＲＯＭの消去に失敗しました.", E},
      {Outcome::kEraseNotCompleted, "ＲＯＭの消去が完了しません.", E},
      {Outcome::kDeviceInfoMissing, "機器の情報を読み出せませんでした.", E},
      // Refused before anything was sent, or an erase not found erased: the window says so
      // with its own write and erase failures.
      {Outcome::kFileRangeUnusable, "機器への書き込みに失敗しました.", E},
      {Outcome::kEraseMismatch, "ＲＯＭの消去に失敗しました.", E},
      // The safeguards' refusals and what the checks find; a dry run ends without a message.
      {Outcome::kChecked, "", I},
      {Outcome::kRefusedNoUpdates, "この機器は更新を受け付けません.", E},
      {Outcome::kRefusedMounted, "機器のパーティションがマウントされています.", E},
      {Outcome::kRefusedOlder, "ファイルのファームウェアは機器のものより古いです.", E},
      {Outcome::kRefusedSame, "ファイルのファームウェアは機器と同じバージョンです.", E},
      {Outcome::kBackupExists, "バックアップファイルが既に存在します.", E},
      {Outcome::kBackupFailed,
       "バックアップを保存できませんでした. 機器には何も書き込んでいません.", E},
      {Outcome::kOutsideRangeChanged, "書き込み範囲の外のＲＯＭが変化しました.", E},
      {Outcome::kDeviceProgramming, "機器は書き込み処理中です. しばらくしてからやり直してください.",
       E},
      {Outcome::kDeviceStateUnknown, "機器の状態を読み出せませんでした.", E},
      {Outcome::kFileExists, "ファイルが既に存在します.", E},
      {Outcome::kInterrupted, "中断しました. 機器には何も書き込んでいません.", E},
      {Outcome::kNoSuchDevice, "指定された機器が見つかりません.", E},
      {Outcome::kSeveralDevices, "複数の機器が接続されています. 機器を選んでください.", E},
      {Outcome::kDeviceSilent, "機器が応答しません. 機器には何も書き込んでいません.", E},
      {Outcome::kDeviceUncertain, "機器を特定できません. 機器には何も書き込んでいません.", E},
      {Outcome::kRangeOutsideRom, "消去範囲がＲＯＭの範囲外です. 機器には何も書き込んでいません.",
       E},
      {Outcome::kFileDigestMismatch,
       "ファイルのSHA-256が指定の値と一致しません. 機器には何も書き込んでいません.", E},
  };
  // A new outcome that raises kOutcomeCount fails here until it has a row. The check on names
  // below rejects a row entered twice, so a duplicate cannot make up the count for a forgotten
  // outcome.
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kOutcomeCount));
  std::set<std::string> names;
  for (const auto& row : table) {
    // Names the outcome in a failure, since several rows share a text, such as the empty one.
    SCOPED_TRACE(std::string(NameOf(row.outcome)));
    const OutcomeMessage message = MessageOf(row.outcome);
    EXPECT_EQ(message.text, row.text);
    // Without a text no message is shown, so the kind such a row gives is not compared.
    if (!row.text.empty()) {
      EXPECT_EQ(message.kind, row.kind);
    }
    // Success needs both a text and the information kind. kLoaded counts as success, while
    // kDeviceReady, kCancelled and kChecked are informational but have no text, so they do not.
    EXPECT_EQ(IsSuccess(row.outcome), !row.text.empty() && row.kind == I);
    // insert gives second == false for a name already in the set, which fails for two outcomes
    // with one name as well as for a repeated row.
    EXPECT_TRUE(names.insert(std::string(NameOf(row.outcome))).second) << "names are unique";
  }
}

}  // namespace
