#include "EraseAdr.h"

#include "text.h"

std::uint32_t EraseStart = 0;
std::uint32_t EraseEnd = 0;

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
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Leading zeros may be many; the value may not pass 32 bits.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void EraseAdrDialog::FormCreate() {
  EraseStart = 0;
  EraseEnd = 0;
  StartAdrEdit = Hex8(EraseStart);
  EndAdrEdit = Hex8(EraseEnd);
}

void EraseAdrDialog::OKBtnClick() {
  ModalResult = mrNone;
  if (StartAdrEdit.empty()) {
    errors_.ShowError("開始アドレスを入力してください.");
    return;
  }
  const auto start = ParseAddressText(StartAdrEdit);
  if (!start) {
    errors_.ShowError("開始アドレスの値が無効です.");
    return;
  }
  EraseStart = *start;
  if (EndAdrEdit.empty()) {
    errors_.ShowError("終了アドレスを入力してください.");
    return;
  }
  const auto end = ParseAddressText(EndAdrEdit);
  if (!end) {
    errors_.ShowError("終了アドレスの値が無効です.");
    return;
  }
  EraseEnd = *end;
  if (EraseEnd > EraseStart) {
    ModalResult = mrOk;
  } else {
    errors_.ShowError("終了アドレスの値が無効です.");
  }
}
