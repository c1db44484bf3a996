// The writer's refusal of a text over kMaxFormBytes, told apart from its other refusals: the
// reader refuses a form whose text the writer would refuse for its size.
#pragma once

#include <cstddef>

#include <skylark/core/Exception.h>

namespace skylark {

class TFormSizeError : public Exception {
 public:
  // `size`: the bytes written when the limit was passed, the whole text's when `whole`.
  TFormSizeError(String message, std::size_t size, bool whole)
      : Exception(std::move(message)), Size(size), Whole(whole) {}
  std::size_t Size;
  bool Whole;
};

}  // namespace skylark
