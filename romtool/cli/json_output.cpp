/*
 * Writes JSON on one line, replacing invalid UTF-8 instead of throwing.
 */
#include "json_output.h"

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
