// The erase range dialog's address texts: ParseAddressText against a reference parser, and
// OKBtnClick's verdict on two texts against the rules it promises.
//
// Input: the start text, a NUL byte, the end text (without a NUL, both texts are the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "EraseAdr.h"

namespace {

// One or more hexadecimal digits and nothing else, at most 0xFFFFFFFF once leading zeros
// are dropped.
std::optional<std::uint32_t> Reference(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t first = 0;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  while (first + 1 < text.size() && text[first] == '0') ++first;
  if (text.size() - first > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    const std::uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

class CountingErrors final : public ErrorBox {
 public:
  void ShowError(const std::string& message) override {
    if (message.empty()) std::abort();
    ++shown;
  }
  int shown = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string startText = input.substr(0, split);
  const std::string endText = split == std::string::npos ? input : input.substr(split + 1);

  for (const std::string* text : {&startText, &endText}) {
    Check(ParseAddressText(*text) == Reference(*text));
  }

  CountingErrors errors;
  EraseAdrDialog dialog(errors);
  dialog.FormCreate();
  Check(EraseStart == 0 && EraseEnd == 0);
  Check(dialog.StartAdrEdit == "00000000" && dialog.EndAdrEdit == "00000000");
  dialog.StartAdrEdit = startText;
  dialog.EndAdrEdit = endText;
  dialog.OKBtnClick();

  const auto start = Reference(startText);
  const auto end = Reference(endText);
  const bool valid = start && end && *end > *start;
  Check(dialog.ModalResult == (valid ? mrOk : mrNone));
  // Exactly one error box for every refusal, none for a valid range.
  Check(errors.shown == (valid ? 0 : 1));
  if (valid) Check(EraseStart == *start && EraseEnd == *end);
  return 0;
}
