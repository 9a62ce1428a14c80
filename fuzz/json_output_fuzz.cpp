// The terminal's JSON text: JsonText on objects, arrays and strings built from the input,
// whose string values hold any bytes. The text must always be valid UTF-8 and parse back, with
// the same structure and every string that was valid UTF-8 unchanged. And a worker's report
// read from the input's raw bytes: an object or nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json_output.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      code = b & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = code << 6 | (c & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return false;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Json Build(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange(0, depth < 4 ? 6 : 3)) {
    case 0:
      return input.ConsumeRandomLengthString(64);
    case 1:
      return input.ConsumeIntegral<std::int64_t>();
    case 2:
      return input.ConsumeBool();
    case 3:
      return nullptr;
    case 4:
    case 5: {
      Json object = Json::object();
      const int fields = input.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < fields; ++i) {
        // Names are the program's own (plain, fixed); the values carry outside bytes.
        static const char* const kNames[] = {"product", "code", "製品名", "flags", "", "a b"};
        object[kNames[input.ConsumeIntegralInRange(0, 5)]] = Build(input, depth + 1);
      }
      return object;
    }
    default: {
      Json array = Json::array();
      const int items = input.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < items; ++i) array.push_back(Build(input, depth + 1));
      return array;
    }
  }
}

// Same shape, same scalars; strings and keys equal where the original was valid UTF-8.
void CheckSame(const Json& original, const Json& parsed) {
  if (original.is_string()) {
    Check(parsed.is_string());
    const auto& text = original.get_ref<const std::string&>();
    if (ValidUtf8(text)) Check(parsed.get_ref<const std::string&>() == text);
    return;
  }
  if (original.is_number()) {
    // A parser reads a non-negative integer as unsigned: equal in value, not in type.
    Check(parsed.is_number() && original == parsed);
    return;
  }
  Check(original.type() == parsed.type());
  if (original.is_object()) {
    Check(original.size() == parsed.size());
    auto p = parsed.begin();
    for (auto o = original.begin(); o != original.end(); ++o, ++p) {
      if (ValidUtf8(o.key())) Check(o.key() == p.key());
      CheckSame(o.value(), p.value());
    }
  } else if (original.is_array()) {
    Check(original.size() == parsed.size());
    for (std::size_t i = 0; i < original.size(); ++i) CheckSame(original[i], parsed[i]);
  } else {
    Check(original == parsed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any text, as a worker's report: an object or nothing, never a crash.
  const auto report = ParseJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (report) Check(report->is_object() && StringField(*report, "message").size() <= size);
  // No JSON text holds a raw NUL: a report with one is refused, never cut short at it.
  if (std::memchr(data, 0, size) != nullptr) Check(!report);
  FuzzedDataProvider input(data, size);
  const Json value = Build(input, 0);
  const std::string text = JsonText(value);
  Check(ValidUtf8(text));
  // One line.
  Check(text.find('\n') == std::string::npos);
  const Json parsed = Json::parse(text, nullptr, false);
  Check(!parsed.is_discarded());
  CheckSame(value, parsed);
  return 0;
}
