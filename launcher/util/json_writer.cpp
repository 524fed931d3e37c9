/*
 * Builds the default one-line style by walking objects and arrays itself, putting ", " between
 * items and ": " after keys. Every key and scalar is written by the library's dump, with ASCII
 * escaping and replacement of bad UTF-8. The indented and compact styles are each a single dump
 * call.
 */
#include "launcher/util/json_writer.h"

namespace palvorn::util {
namespace {

using Json = nlohmann::ordered_json;
constexpr auto REPLACE = Json::error_handler_t::replace;

void write(const Json& value, std::string& out) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out.append(", ");
      first = false;
      // The key is wrapped in a temporary string value, so it gets the same quoting and escaping
      // as string values.
      out.append(Json(key).dump(-1, ' ', true, REPLACE));
      out.append(": ");
      write(item, out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.append(", ");
      first = false;
      write(item, out);
    }
    out.push_back(']');
  } else {
    out.append(value.dump(-1, ' ', true, REPLACE));
  }
}

}  // namespace

std::string dump_default(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string dump_indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', true, REPLACE);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, REPLACE);
}

}  // namespace palvorn::util
