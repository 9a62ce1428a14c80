// The terminal's JSON: objects keep the order their fields were added in, and the text is
// always valid UTF-8, whatever bytes a device or a file put into a string.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// One line of JSON text. Bytes of a string that do not form valid UTF-8 (stray
// continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF) are each
// replaced by U+FFFD.
std::string JsonText(const Json& value);

// The JSON object in `text` (one object, white space around it allowed); nothing for any
// other text, a NUL byte anywhere included. Never throws.
std::optional<Json> ParseJsonObject(std::string_view text);

// The string at `key` of `object`; empty when it is missing or not a string.
std::string StringField(const Json& object, const char* key);
