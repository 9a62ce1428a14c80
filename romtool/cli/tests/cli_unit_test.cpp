// The terminal side of romtool-cli apart from any device: the exit code of every outcome,
// and JSON text that stays valid UTF-8.
#include <gtest/gtest.h>

#include <set>

#include "commands/update_all.h"
#include "exit_codes.h"
#include "json_output.h"
#include "text.h"

namespace {

// The well-formed byte sequences of UTF-8: no overlong form, no surrogate, nothing above
// U+10FFFF.
bool IsWellFormedUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b < 0x80) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (at(i + k) < lo || at(i + k) > hi) return false;
    }
    i += length;
  }
  return true;
}

TEST(ExitCodes, EveryOutcomeHasItsClass) {
  const std::pair<Outcome, int> table[] = {
      {Outcome::kDeviceReady, kExitOk},
      {Outcome::kDeviceInfoUnread, kExitDeviceUnknown},
      {Outcome::kNoDevice, kExitNoDevice},
      {Outcome::kDeviceBusy, kExitBusy},
      {Outcome::kCancelled, kExitCancelled},
      {Outcome::kLoaded, kExitOk},
      {Outcome::kUpdated, kExitOk},
      {Outcome::kDownloaded, kExitOk},
      {Outcome::kErased, kExitOk},
      {Outcome::kFileNotFound, kExitFileUnusable},
      {Outcome::kFileUnreadable, kExitFileUnusable},
      {Outcome::kNotForThisDevice, kExitWrongDevice},
      {Outcome::kWriteFailed, kExitWriteFailed},
      {Outcome::kWriteNotCompleted, kExitNotCompleted},
      {Outcome::kReadFailed, kExitReadFailed},
      {Outcome::kMismatch, kExitMismatch},
      {Outcome::kHeaderNotBuilt, kExitReadFailed},
      {Outcome::kSaveFailed, kExitSaveFailed},
      {Outcome::kEraseFailed, kExitWriteFailed},
      {Outcome::kEraseNotCompleted, kExitNotCompleted},
      {Outcome::kDeviceInfoMissing, kExitDeviceUnknown},
      {Outcome::kFileRangeUnusable, kExitFileUnusable},
      {Outcome::kEraseMismatch, kExitMismatch},
      {Outcome::kChecked, kExitOk},
      {Outcome::kRefusedNoUpdates, kExitRefused},
      {Outcome::kRefusedMounted, kExitRefused},
      {Outcome::kRefusedOlder, kExitRefused},
      {Outcome::kRefusedSame, kExitRefused},
      {Outcome::kBackupExists, kExitFileExists},
      {Outcome::kBackupFailed, kExitSaveFailed},
      {Outcome::kOutsideRangeChanged, kExitMismatch},
      {Outcome::kDeviceProgramming, kExitBusy},
      {Outcome::kDeviceStateUnknown, kExitReadFailed},
      {Outcome::kFileExists, kExitFileExists},
      {Outcome::kInterrupted, kExitInterrupted},
      {Outcome::kNoSuchDevice, kExitNoDevice},
      {Outcome::kSeveralDevices, kExitUsage},
      {Outcome::kFileDigestMismatch, kExitDigestMismatch},
      {Outcome::kDeviceSilent, kExitNoDevice},
      {Outcome::kDeviceUncertain, kExitRefused},
      {Outcome::kRangeOutsideRom, kExitRefused},
  };
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kOutcomeCount));
  for (const auto& [outcome, code] : table) {
    SCOPED_TRACE(std::string(NameOf(outcome)));
    EXPECT_EQ(ExitCodeOf(outcome), code);
    EXPECT_STRNE(ResultName(code), "error");
    // A success (or a dry run whose checks all passed) is exactly an exit code 0.
    EXPECT_EQ(code == kExitOk, IsSuccess(outcome) || outcome == Outcome::kDeviceReady ||
                                   outcome == Outcome::kChecked);
  }
}

TEST(ExitCodes, TerminalTextsSayMoreOnlyWhereTheCauseIsNarrower) {
  std::set<Outcome> own = {Outcome::kFileRangeUnusable, Outcome::kEraseMismatch};
  for (int i = 0; i < kOutcomeCount; ++i) {
    const auto outcome = static_cast<Outcome>(i);
    SCOPED_TRACE(std::string(NameOf(outcome)));
    const OutcomeMessage window = MessageOf(outcome), terminal = TerminalMessageOf(outcome);
    EXPECT_EQ(terminal.kind, window.kind);
    EXPECT_EQ(terminal.text != window.text, own.count(outcome) == 1);
  }
  // verify writes nothing: its success and its mismatch are a comparison's.
  EXPECT_EQ(VerifyMessageOf(Outcome::kMismatch).kind, MessageKind::kError);
  EXPECT_NE(VerifyMessageOf(Outcome::kMismatch).text, MessageOf(Outcome::kMismatch).text);
  EXPECT_NE(VerifyMessageOf(Outcome::kUpdated).text, MessageOf(Outcome::kUpdated).text);
  EXPECT_EQ(VerifyMessageOf(Outcome::kReadFailed).text, MessageOf(Outcome::kReadFailed).text);
}

// The exit code of a run over several devices is the worst of theirs: a device maybe left
// changed before one that could not be used, before a refusal, before a stop that wrote
// nothing. The order is the same whichever comes first.
TEST(ExitCodes, TheWorseOfTwoIsTheOneThatLeavesMoreToDo) {
  struct Case {
    int better, worse;
  };
  const Case cases[] = {
      {kExitOk, kExitCancelled},
      {kExitInterrupted, kExitCancelled},
      {kExitCancelled, kExitRefused},
      {kExitRefused, kExitFileUnusable},
      {kExitWrongDevice, kExitBusy},
      {kExitBusy, kExitReadFailed},
      {kExitSaveFailed, kExitMismatch},
      {kExitMismatch, kExitWriteFailed},
      {kExitWriteFailed, kExitNotCompleted},
      {kExitOk, kExitNotCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.better) + " < " + std::to_string(c.worse));
    EXPECT_EQ(WorseExitCode(c.better, c.worse), c.worse);
    EXPECT_EQ(WorseExitCode(c.worse, c.better), c.worse);
    EXPECT_EQ(WorseExitCode(c.worse, c.worse), c.worse);
  }
}

// A worker's report: one JSON object, or nothing at all.
TEST(Json, AReportIsOneObjectOrNothing) {
  const auto report = ParseJsonObject("{\"exitCode\":6,\"message\":\"x\"}\n");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(StringField(*report, "message"), "x");
  EXPECT_EQ(StringField(*report, "exitCode"), "");  // not a string
  EXPECT_EQ(StringField(*report, "missing"), "");
  using namespace std::string_literals;
  // A NUL byte ends the text for the JSON parser: after the object it would hide the rest.
  for (const std::string& text :
       {""s, "ready\n{\"a\":1}"s, "[1]"s, "\"text\""s, "{\"a\":"s, "{} {}"s, "{}\0x"s,
        "{\"exitCode\":0}\0{\"exitCode\":6}"s, "{}\0"s, "\0{}"s, "{\"a\":\0 1}"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_FALSE(ParseJsonObject(text).has_value());
  }
}

// A text nested deeper than anything the program writes is refused before it is parsed,
// however deep; brackets inside strings do not count.
TEST(Json, ADeeplyNestedTextIsRefusedWithoutDepthInTheStack) {
  const auto nested = [](int depth) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') + "1" +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(ParseJsonObject(nested(64)).has_value());
  EXPECT_FALSE(ParseJsonObject(nested(65)).has_value());
  EXPECT_FALSE(ParseJsonObject(nested(100000)).has_value());
  const std::string brackets(1000, '[');
  const auto inString = ParseJsonObject("{\"a\":\"" + brackets + "\\\"" + brackets + "\"}");
  ASSERT_TRUE(inString.has_value());
  EXPECT_EQ(StringField(*inString, "a"), brackets + "\"" + brackets);
}

// Every string whose bytes are not valid UTF-8 comes out with U+FFFD in their place, and
// valid text comes out as it went in.
TEST(Json, StringsStayValidUtf8WhateverTheirBytes) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"ＲＯＭの消去", true},
      {"ok\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
      {"\xFF\xFE", false},
      {"\xE3\x81", false},          // cut short
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xE0\x9F\xBF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xF0\x8F\xBF\xBF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // encoded surrogate U+D800
      {"\xED\xBF\xBF", false},      // encoded surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xF7\xBF\xBF\xBF", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    const std::string json = JsonText(Json{{"s", "<" + text + ">"}});
    const Json back = Json::parse(json);  // throws on text that is not JSON
    const std::string s = back["s"];
    if (valid) {
      EXPECT_EQ(s, "<" + text + ">");
    } else {
      EXPECT_NE(s.find(replacement), std::string::npos);
      EXPECT_EQ(s.front(), '<');
      EXPECT_EQ(s.back(), '>');
    }
    EXPECT_TRUE(IsWellFormedUtf8(json)) << json;
  }
}

TEST(Json, ObjectsKeepTheirFieldOrderOnOneLine) {
  Json object = {{"z", 1}, {"a", "x\ny"}, {"m", nullptr}};
  EXPECT_EQ(JsonText(object), "{\"z\":1,\"a\":\"x\\ny\",\"m\":null}");
}

}  // namespace

// Names shown on a terminal: nothing in them reaches it as a control character, and a text
// with none stays as it is, byte for byte.
TEST(ShownName, EscapesEveryControlCharacterAndNothingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"fw-1.20.zfw", "fw-1.20.zfw"},
      {"/media/user/QOR 720", "/media/user/QOR 720"},
      {"製品 カードI/F", "製品 カードI/F"},
      {"C:\\Tools\\rom.zfw", "C:\\Tools\\rom.zfw"},
      {"a\nb", "a\\x0Ab"},
      {"\x1b]0;owned\x07.zfw", "\\x1B]0;owned\\x07.zfw"},
      {"\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
      {"tab\tcr\r", "tab\\x09cr\\x0D"},
      {"nul\0x"s, "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009B2J"},  // C1 as UTF-8
      {"nel\xc2\x85.", "nel\\u0085."},
      {"nbsp\xc2\xa0.", "nbsp\xc2\xa0."},  // the first character past C1 stays
      {"lone\x9b"
       "2J",
       "lone\\x9B2J"},                     // C1 as one byte
      {"cut\xe8\xa3", "cut\\xE8\\xA3"},    // a sequence cut short
      {"long\xc0\xaf", "long\\xC0\\xAF"},  // overlong
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_EQ(ShownName(name), shown);
  }
}

// A worker's report counts only when it gives exactly the exit code the worker ended with.
TEST(WorkerReport, TheExitCodeMustBeTheWorkersOwnWhole) {
  const struct {
    const char* report;
    int exitCode;
    bool matches;
  } cases[] = {
      {"{\"exitCode\":6}", 6, true},
      {"{\"exitCode\":0}", 0, true},
      {"{\"exitCode\":4294967302}", 6, false},  // 6 in its low 32 bits
      {"{\"exitCode\":-4294967290}", 6, false},
      {"{\"exitCode\":18446744073709551615}", -1, false},
      {"{\"exitCode\":6.0}", 6, false},
      {"{\"exitCode\":\"6\"}", 6, false},
      {"{\"exitCode\":7}", 6, false},
      {"{}", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    const auto report = ParseJsonObject(c.report);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(ReportMatchesExit(*report, c.exitCode), c.matches);
  }
}
