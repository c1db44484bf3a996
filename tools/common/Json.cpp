/*
 * Collects values in memory and writes them all through JsonText; input that is JSON already is
 * parsed first, so it is nested and not quoted.
 */
#include "tools/common/Json.h"

namespace tools {

std::string JsonText(const Json& value) {
  // An indent of -1 keeps the output on one line; the library's default error handler would throw
  // on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonObject& JsonObject::Text(std::string_view key, std::string_view value) {
  // A key given twice keeps its first place and takes the later value.
  FValue[std::string(key)] = std::string(value);
  return *this;
}

JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
  FValue[std::string(key)] = value;
  return *this;
}

JsonObject& JsonObject::Flag(std::string_view key, bool value) {
  FValue[std::string(key)] = value;
  return *this;
}

JsonObject& JsonObject::Null(std::string_view key) {
  FValue[std::string(key)] = nullptr;
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  // Throws Json::parse_error when the text is not valid JSON.
  FValue[std::string(key)] = Json::parse(json);
  return *this;
}

std::string JsonObject::Done() const {
  return JsonText(FValue);
}

std::string JsonArray(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const std::string& item : items) array.push_back(Json::parse(item));
  return JsonText(array);
}

std::string JsonTextArray(const std::vector<std::string>& texts) {
  return JsonText(Json(texts));
}

}  // namespace tools
