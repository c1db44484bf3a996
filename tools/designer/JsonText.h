// Just enough JSON writing for the design page's answers: objects and arrays built in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace designer {

// {"a":1,"b":"x"} built one member at a time, in the order given.
class JsonObject {
 public:
  JsonObject& Text(std::string_view key, std::string_view value);
  JsonObject& Number(std::string_view key, std::int64_t value);
  JsonObject& Flag(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  // `json` is already JSON (an object, an array).
  JsonObject& Raw(std::string_view key, std::string_view json);
  std::string Done() const { return FText + "}"; }

 private:
  void Key(std::string_view key);
  std::string FText = "{";
};

// [a,b] of values that are already JSON.
std::string JsonArray(const std::vector<std::string>& items);
std::string JsonTextArray(const std::vector<std::string>& texts);

}  // namespace designer
