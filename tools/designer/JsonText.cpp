/*
 * Builds JSON by appending to one string: each member call writes its key through Key, then its
 * value, and the closing brace goes only on the copy that Done returns.
 */
#include "tools/designer/JsonText.h"

#include "tools/mcast/Format.h"

namespace designer {

void JsonObject::Key(std::string_view key) {
  // FText starts as "{", so a length above 1 means a member is already there: {"a":1 gets a comma
  // before "b".
  if (FText.size() > 1) FText += ',';
  FText += mcast::JsonString(key);
  FText += ':';
}

JsonObject& JsonObject::Text(std::string_view key, std::string_view value) {
  Key(key);
  FText += mcast::JsonString(value);
  return *this;
}

JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
  Key(key);
  FText += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Flag(std::string_view key, bool value) {
  Key(key);
  FText += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Null(std::string_view key) {
  Key(key);
  FText += "null";
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  // Added unquoted and unchecked, so `json` must be one whole value.
  FText += json;
  return *this;
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

std::string JsonTextArray(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& t : texts) quoted.push_back(mcast::JsonString(t));
  return JsonArray(quoted);
}

}  // namespace designer
