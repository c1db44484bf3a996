// The form format's string notation, shared by the writer and by the reader's messages.
#pragma once

#include <cstddef>

#include <skylark/core/String.h>

namespace skylark {

// `bytes` as a form writes a string: printable ASCII in single quotes with quotes doubled,
// every other byte as #nn (decimal), parts joined without space: 'a''b'#13#10'c'. The empty
// string is ''.
String FormQuote(const String& bytes);
// FormQuote of at most the first `limit` bytes, with "..." after it when the text is longer:
// offending text for a message, which must stay short and hold no control characters.
String FormQuoteShort(const String& bytes, std::size_t limit = 40);

}  // namespace skylark
