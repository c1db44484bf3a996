/*
 * Builds and recognises the trailer that marks a whole journal at the end of a form file.
 * JournalTrailer packs offset, length and hash behind the magic; ReadJournalTrailer unpacks them
 * and checks them against the file size. WholeJournal, for bytes in memory, and ReadFormJournal,
 * for an open file, then take the text the trailer points at and accept it only when its hash
 * matches.
 */
#include "framework/forms/FormJournal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skylark {
namespace {

constexpr char kMagic[8] = {'S', 'K', 'Y', 'L', 'F', 'J', 'N', 'L'};

// Shifting fixes the byte order whatever the machine's own: 258 goes out as 2, 1 and six zeros.
void PutNumber(String& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

std::uint64_t GetNumber(std::string_view bytes) {
  std::uint64_t n = 0;
  // Without the cast a byte above 127 could sign-extend and overwrite the higher bytes already
  // gathered.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

bool ReadAt(int fd, char* into, std::size_t length, std::uint64_t at) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // The file ending before `length` bytes counts as failure, just as a read error does.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::uint64_t TextHash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

String JournalTrailer(std::uint64_t offset, std::string_view text) {
  String trailer(kMagic, sizeof kMagic);
  PutNumber(trailer, offset);
  PutNumber(trailer, text.size());
  PutNumber(trailer, TextHash(text));
  return trailer;
}

std::optional<TFormJournal> ReadJournalTrailer(std::string_view trailer, std::uint64_t fileSize) {
  if (trailer.size() != kJournalTrailerBytes || fileSize < kJournalTrailerBytes ||
      std::memcmp(trailer.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const TFormJournal journal{GetNumber(trailer.substr(8)), GetNumber(trailer.substr(16)),
                             GetNumber(trailer.substr(24))};
  const std::uint64_t room = fileSize - kJournalTrailerBytes;
  // The text must end exactly where the trailer starts: in a 100-byte file room is 68, so offset
  // 40 needs length 28. Testing the offset first keeps the unsigned subtraction from wrapping.
  if (journal.Offset > room || journal.Length != room - journal.Offset) return std::nullopt;
  return journal;
}

std::optional<String> WholeJournal(const String& raw) {
  if (raw.size() < kJournalTrailerBytes) return std::nullopt;
  const std::string_view bytes(raw);
  const auto journal =
      ReadJournalTrailer(bytes.substr(raw.size() - kJournalTrailerBytes), raw.size());
  if (!journal) return std::nullopt;
  const std::string_view text = bytes.substr(journal->Offset, journal->Length);
  if (TextHash(text) != journal->Hash) return std::nullopt;
  return String(text);
}

std::optional<String> ReadFormJournal(int fd, std::uint64_t fileSize, std::size_t most) {
  if (fileSize < kJournalTrailerBytes) return std::nullopt;
  char trailer[kJournalTrailerBytes];
  if (!ReadAt(fd, trailer, sizeof trailer, fileSize - sizeof trailer)) return std::nullopt;
  const auto journal = ReadJournalTrailer(std::string_view(trailer, sizeof trailer), fileSize);
  // Length comes from the file, so it is held to `most` before memory is allocated for it.
  if (!journal || journal->Length > most) return std::nullopt;
  String text(journal->Length, '\0');
  if (!ReadAt(fd, text.data(), text.size(), journal->Offset) || TextHash(text) != journal->Hash)
    return std::nullopt;
  return text;
}

}  // namespace skylark
