#include "json_output.h"

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Far deeper than any text this program writes or reads (its objects nest three deep), and
// shallow enough for the parts of the JSON library that recurse: a line of a shared file
// nested a hundred thousand deep must not take the stack.
constexpr int kMaxJsonDepth = 64;

bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> ParseJsonObject(std::string_view text) {
  // No JSON text holds a raw NUL, and the parser would take one as the end of its input,
  // ignoring whatever follows.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (NestsDeeperThan(text, kMaxJsonDepth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string StringField(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
