// The erase range dialog's logic: address texts, the order of its messages, its values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EraseAdr.h"

namespace {

// Keeps the messages in the order they were shown, so comparing the whole vector with a
// one-element list checks the text and also that no second message followed.
class RecordingErrors final : public ErrorBox {
 public:
  void ShowError(const std::string& message) override { shown.push_back(message); }
  std::vector<std::string> shown;
};

// Each address has two messages: one for an empty field and one for a text that does not parse,
// which includes a field of blanks. kBadEnd also covers an end that parses but is not above the
// start.
const std::string kEnterStart = "開始アドレスを入力してください.";
const std::string kBadStart = "開始アドレスの値が無効です.";
const std::string kEnterEnd = "終了アドレスを入力してください.";
const std::string kBadEnd = "終了アドレスの値が無効です.";

TEST(EraseAdr, AddressTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  // The limit is on the value, not on the number of digits: twenty digits with leading zeros still
  // give 0xFFFFFFFF, while the nine digits of 100000000 are 2^32 and give no value.
  const Case cases[] = {
      {"0", 0u},
      {"1", 1u},
      {"7ffff", 0x7FFFFu},
      {"7FfFf", 0x7FFFFu},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"000000000000FFFFFFFF", 0xFFFFFFFFu},
      {"00000000", 0u},
      {"100000000", std::nullopt},
      {"FFFFFFFFF", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"1 0", std::nullopt},
      {"0x10", std::nullopt},
      {"$10", std::nullopt},
      {"+10", std::nullopt},
      {"-10", std::nullopt},
      {"10h", std::nullopt},
      {"G", std::nullopt},
      {"１０", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAddressText(c.text), c.value) << "'" << c.text << "'";
}

TEST(EraseAdr, FirstShowingHasZerosAndOkRefusesThem) {
  RecordingErrors errors;
  EraseAdrDialog dialog(errors);
  // Non-zero beforehand, so the zeros checked below can only come from FormCreate.
  EraseStart = EraseEnd = 0x1234;
  dialog.FormCreate();
  EXPECT_EQ(EraseStart, 0u);
  EXPECT_EQ(EraseEnd, 0u);
  EXPECT_EQ(dialog.StartAdrEdit, "00000000");
  EXPECT_EQ(dialog.EndAdrEdit, "00000000");
  dialog.OKBtnClick();
  EXPECT_EQ(dialog.ModalResult, mrNone);
  // Both texts parse to 0, and an end equal to the start is refused, so the complaint is about the
  // end.
  EXPECT_EQ(errors.shown, std::vector<std::string>{kBadEnd});
}

TEST(EraseAdr, FirstFailingTestDecidesTheOneMessage) {
  struct Case {
    std::string start, end;
    std::string message;                 // empty: closes with OK
    std::uint32_t eraseStart, eraseEnd;  // afterwards, from 0x11 / 0x22
  };
  // The start is stored as soon as it parses, before the end is looked at: "10" with an empty end
  // leaves 0x10 and the old 0x22. A start that fails leaves both values alone.
  const Case cases[] = {
      {"0", "1", "", 0, 1},
      {"80000", "FFFFF", "", 0x80000, 0xFFFFF},
      {"", "1", kEnterStart, 0x11, 0x22},
      {"", "", kEnterStart, 0x11, 0x22},
      {"x", "", kBadStart, 0x11, 0x22},
      {"  ", "1", kBadStart, 0x11, 0x22},
      {"10", "", kEnterEnd, 0x10, 0x22},
      {"10", "0x20", kBadEnd, 0x10, 0x22},
      {"10", "100000000", kBadEnd, 0x10, 0x22},
      {"10", "10", kBadEnd, 0x10, 0x10},  // equal: stored, then refused
      {"20", "10", kBadEnd, 0x20, 0x10},
      {"FFFFFFFF", "0", kBadEnd, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " / " + c.end);
    RecordingErrors errors;
    EraseAdrDialog dialog(errors);
    EraseStart = 0x11;
    EraseEnd = 0x22;
    dialog.StartAdrEdit = c.start;
    dialog.EndAdrEdit = c.end;
    // Neither of the two results expected below, so a click that left ModalResult untouched would
    // fail in both branches.
    dialog.ModalResult = mrCancel;
    dialog.OKBtnClick();
    if (c.message.empty()) {
      EXPECT_EQ(dialog.ModalResult, mrOk);
      EXPECT_TRUE(errors.shown.empty());
    } else {
      EXPECT_EQ(dialog.ModalResult, mrNone);
      EXPECT_EQ(errors.shown, std::vector<std::string>{c.message});
    }
    EXPECT_EQ(EraseStart, c.eraseStart);
    EXPECT_EQ(EraseEnd, c.eraseEnd);
    // The texts stay as the operator left them.
    EXPECT_EQ(dialog.StartAdrEdit, c.start);
    EXPECT_EQ(dialog.EndAdrEdit, c.end);
  }
}

TEST(EraseAdr, CancelAfterARefusalAndTextsKeptBetweenShowings) {
  RecordingErrors errors;
  EraseAdrDialog dialog(errors);
  dialog.FormCreate();
  dialog.StartAdrEdit = "20000";
  dialog.EndAdrEdit = "1FFFF";
  dialog.OKBtnClick();
  dialog.CancelBtnClick();
  EXPECT_EQ(dialog.ModalResult, mrCancel);
  // The next showing presents what was typed, not zeros.
  EXPECT_EQ(dialog.StartAdrEdit, "20000");
  // Only the end is typed again; the accepted start of 0x20000 comes from the text kept since the
  // refusal.
  dialog.EndAdrEdit = "2ffff";
  dialog.OKBtnClick();
  EXPECT_EQ(dialog.ModalResult, mrOk);
  EXPECT_EQ(EraseStart, 0x20000u);
  EXPECT_EQ(EraseEnd, 0x2FFFFu);
}

}  // namespace
