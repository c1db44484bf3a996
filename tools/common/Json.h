// JSON as the tools write it, through nlohmann::json: members in the order given, text as
// UTF-8, and bytes that are not UTF-8 written as U+FFFD, so that a line is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools {

// Members keep the order in which they were added.
using Json = nlohmann::ordered_json;

// One line of JSON text for `value`.
std::string JsonText(const Json& value);

// {"a":1,"b":"x"} built one member at a time, in the order given.
class JsonObject {
 public:
  JsonObject& Text(std::string_view key, std::string_view value);
  JsonObject& Number(std::string_view key, std::int64_t value);
  JsonObject& Flag(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  // `json` is JSON text already (an object, an array); it must parse.
  JsonObject& Raw(std::string_view key, std::string_view json);
  std::string Done() const;

 private:
  Json FValue = Json::object();
};

// [a,b] of values that are JSON text already.
std::string JsonArray(const std::vector<std::string>& items);
// ["a","b"] of texts.
std::string JsonTextArray(const std::vector<std::string>& texts);

}  // namespace tools
