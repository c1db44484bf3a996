// The journal of a save in place: the new text, written whole beyond the end of the form file
// before any old byte is overwritten, so that a save cut short at any moment (a kill, a crash)
// leaves a file that reads as the old text or as the new one.
//
// A file in the middle of such a save holds
//   the old text, one NUL byte or more, the journal's text, its trailer
// and then the new text over the old one, before it is cut back to the new text alone. The
// trailer, the last kJournalTrailerBytes of the file, is the magic "SKYLFJNL", then the
// journal's offset, length and hash (TextHash), each 8 bytes little-endian. Form text never
// holds a NUL byte (the writer writes printable ASCII): so while no whole journal ends the file,
// its text is what lies before the first NUL byte, and once one does, the journal's text is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <skylark/core/String.h>

namespace skylark {

inline constexpr std::size_t kJournalTrailerBytes = 32;

struct TFormJournal {
  std::uint64_t Offset;
  std::uint64_t Length;
  std::uint64_t Hash;
};

// FNV-1a (64 bits) of `text`: what tells a whole journal from one cut short.
std::uint64_t TextHash(std::string_view text);
// The trailer of a journal of `text` at `offset`.
String JournalTrailer(std::uint64_t offset, std::string_view text);
// The journal that `trailer`, the last kJournalTrailerBytes of a file of `fileSize` bytes,
// describes: none when it is no trailer or does not fit the file. The hash is not checked.
std::optional<TFormJournal> ReadJournalTrailer(std::string_view trailer, std::uint64_t fileSize);
// The text of the whole journal that ends a file whose bytes are `raw`, or none.
std::optional<String> WholeJournal(const String& raw);
// The text of the whole journal that ends the open file `fd` of `fileSize` bytes, read with
// pread; none when no whole journal of at most `most` bytes ends it.
std::optional<String> ReadFormJournal(int fd, std::uint64_t fileSize, std::size_t most);

}  // namespace skylark
