// The terminal side of romtool-cli: JSON text, exit codes per message.
#include <gtest/gtest.h>

#include "terminal.h"

namespace {

TEST(Json, StringsStayValidJsonWhateverTheirBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"ＲＯＭの消去", "\"ＲＯＭの消去\""},
      {"\xFF\xFE", "\"\\ufffd\\ufffd\""},
      {"\xE3\x81", "\"\\ufffd\\ufffd\""},  // cut short
      {"ok\xC3\xA9", "\"ok\xC3\xA9\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonObject::Quote(text), json);
  JsonObject inner;
  // Add returns the object so that calls chain, and the expected text below keeps members in the
  // order they were added.
  inner.Add("n", 7LL).Add("b", false).AddNull("z");
  JsonObject outer;
  outer.Add("s", "x").Add("o", inner).Add("a", std::vector<JsonObject>{inner, JsonObject()});
  EXPECT_EQ(outer.Text(),
            "{\"s\":\"x\",\"o\":{\"n\":7,\"b\":false,\"z\":null},\"a\":[{\"n\":7,\"b\":false,\"z\":"
            "null},{}]}");
}

TEST(ExitCodes, EachMessageHasItsClass) {
  // Several messages can share one code: a failed write and a failed ROM erase both give
  // kExitWriteFailed.
  const std::pair<const char*, int> errors[] = {
      {"ファイルが見つかりませんでした.", kExitFileUnreadable},
      {"ファイルを読み出せませんでした.", kExitFileUnreadable},
      {"この機器用のファイルではありません.", kExitWrongDevice},
      {"機器への書き込みに失敗しました.", kExitWriteFailed},
      {"ＲＯＭの消去に失敗しました.", kExitWriteFailed},
      {"機器への書き込みが完了しません.", kExitNotCompleted},
      {"ＲＯＭの消去が完了しません.", kExitNotCompleted},
      {"正しく書き込みできませんでした.", kExitMismatch},
      {"機器からの読み出しに失敗しました.", kExitReadFailed},
      {"ヘッダ情報を作成できませんでした.", kExitReadFailed},
      {"ファイルに保存できませんでした.", kExitSaveFailed},
  };
  for (const auto& [message, code] : errors) {
    // The message is streamed so that a failure names its row.
    EXPECT_EQ(ExitCodeOf(message, MessageKind::kError), code) << message;
    EXPECT_STRNE(ExitCodeName(code), "error");
  }
  EXPECT_EQ(ExitCodeOf("ダウンロードを完了しました.", MessageKind::kInformation), kExitOk);
}

}  // namespace
