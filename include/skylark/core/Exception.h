// The framework's general error: a message and nothing else.
#pragma once

#include <exception>

#include <skylark/Export.h>
#include <skylark/core/String.h>

namespace skylark {

class SKYLARK_API Exception : public std::exception {
 public:
  explicit Exception(String message) : FMessage(std::move(message)) {}
  const String& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  String FMessage;
};

}  // namespace skylark
