/*
 * Turns the two typed address texts into a checked erase range. The start is judged completely
 * before the end is looked at, so the operator gets one message at a time.
 */
#include "erase_range.h"

std::optional<std::uint32_t> ParseAddressText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // The old value fits 32 bits, so this step cannot overflow 64: "1F" gives 1, then 1 * 16 + 15
    // = 31.
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Leading zeros may be many; the value may not pass 32 bits.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

EraseRangeCheck CheckEraseRange(const std::string& startText, const std::string& endText) {
  EraseRangeCheck check;
  if (startText.empty()) return check.problem = "開始アドレスを入力してください.", check;
  check.start = ParseAddressText(startText);
  if (!check.start) return check.problem = "開始アドレスの値が無効です.", check;
  if (endText.empty()) return check.problem = "終了アドレスを入力してください.", check;
  check.end = ParseAddressText(endText);
  // Equal addresses fail too, and `end` then still holds its parsed value.
  if (!check.end || *check.end <= *check.start) check.problem = "終了アドレスの値が無効です.";
  return check;
}
