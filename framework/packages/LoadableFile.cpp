/*
 * Reads a file's ELF structure, without loading it, and tells in words the first reason found why
 * it cannot be loaded as a library here. WhyNotLoadable goes from the identification to the
 * header, the segment table, the segments' places in the file and in memory, and last the section
 * table. The order matters, as later steps use offsets and counts that earlier ones have read and
 * checked. An empty result means that none of these checks failed, not that loading must succeed.
 */
#include "framework/packages/LoadableFile.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/RegularFile.h"

namespace skylark {
namespace {

using Header = ElfW(Ehdr);
using SegmentHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);

// This library's own ELF header, where the loader mapped it: what "this machine" builds.
const Header* OwnHeader() {
  Dl_info info{};
  // dladdr returns 0 on failure. A null result here makes the caller skip its comparisons with
  // this machine.
  if (dladdr(reinterpret_cast<const void*>(&WhyNotLoadable), &info) == 0 ||
      info.dli_fbase == nullptr)
    return nullptr;
  const auto* own = static_cast<const Header*>(info.dli_fbase);
  return std::memcmp(own->e_ident, ELFMAG, SELFMAG) == 0 ? own : nullptr;
}

String ClassText(unsigned char elfClass) {
  return elfClass == ELFCLASS32   ? "32-bit"
         : elfClass == ELFCLASS64 ? "64-bit"
                                  : "unknown (" + std::to_string(elfClass) + ")";
}

// Whether `length` bytes from `offset` lie inside a file of `size` bytes, without overflow.
bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // With size 100, offset 90 and length 20, 20 <= 10 fails. Adding offset and length instead could
  // wrap round to a small sum; the first test keeps the subtraction from doing so.
  return offset <= size && length <= size - offset;
}

// `end` is the first byte after the part: a 10-byte file with the ELF magic is told that its
// identification ends at byte 16.
String Cut(const String& what, std::uint64_t end, std::uint64_t size) {
  return "it is cut short: " + what + " ends at byte " + std::to_string(end) + " of a file of " +
         std::to_string(size) + " bytes";
}

// Owns the descriptor and closes it on every return path; a copy would close it twice.
struct TFile {
  int Fd;
  ~TFile() {
    if (Fd >= 0) ::close(Fd);
  }
  // pread may deliver less than asked, so it is repeated until all is there. False means an error
  // or an early end, as when the file shrinks after its size was taken.
  bool Read(void* into, std::size_t length, std::uint64_t at) const {
    auto* bytes = static_cast<char*>(into);
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::pread(Fd, bytes + done, length - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Where the loaded segments go in memory. The loader reserves room up to the end of the last
// one and maps each over it as it stands: a segment that reaches past the next one, or a
// dynamic section outside the segments, has it write over or read from memory that is not
// the library's own, which crashes the process, or does not until much later.
std::optional<String> WhyNotMappable(const std::vector<SegmentHeader>& segments) {
  // The end of the last PT_LOAD segment seen; the next must not start below it. After one from 0x0
  // to 0x1000, a start at 0x1000 passes and one at 0x800 is refused.
  std::uint64_t end = 0;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentHeader& s = segments[i];
    if (s.p_type != PT_LOAD) continue;
    const String name = "its segment " + std::to_string(i);
    if (s.p_memsz < s.p_filesz) return name + " is smaller in memory than in the file";
    // Must come before the sum below, which could otherwise wrap and hide an overlap.
    if (s.p_memsz > std::numeric_limits<std::uint64_t>::max() - s.p_vaddr)
      return name + " ends past the end of memory";
    if (previous && s.p_vaddr < end)
      return name + " lies in memory over its segment " + std::to_string(*previous);
    end = s.p_vaddr + s.p_memsz;
    previous = i;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentHeader& d = segments[i];
    if (d.p_type != PT_DYNAMIC) continue;
    const bool inside = std::any_of(segments.begin(), segments.end(), [&](const SegmentHeader& s) {
      // The first two comparisons keep both subtractions from wrapping. For a segment at 0x2000
      // with 0x500 bytes in the file, a dynamic section of 0x100 bytes may start at 0x2400 at the
      // latest.
      return s.p_type == PT_LOAD && d.p_vaddr >= s.p_vaddr && d.p_filesz <= s.p_filesz &&
             d.p_vaddr - s.p_vaddr <= s.p_filesz - d.p_filesz;
    });
    if (!inside)
      return "its dynamic section (segment " + std::to_string(i) +
             ") lies outside what its segments load from the file";
  }
  return std::nullopt;
}

}  // namespace

std::optional<String> WhyNotLoadable(const String& path) {
  String why;
  // Takes the descriptor even when opening failed; the destructor passes over a negative one.
  const TFile file{OpenRegularFile(path, O_RDONLY, why)};
  if (file.Fd < 0) return why;
  struct stat st {};
  if (::fstat(file.Fd, &st) != 0) return String(std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return String("the file is empty");

  Header h{};
  // A file shorter than the header is read as far as it goes, so that a short text file is called
  // no ELF file rather than one cut short.
  const std::size_t got = size < sizeof h ? static_cast<std::size_t>(size) : sizeof h;
  if (!file.Read(&h, got, 0)) return String("it could not be read");
  if (got < SELFMAG || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return String("it is no ELF file");
  if (got < EI_NIDENT) return Cut("its ELF identification", EI_NIDENT, size);
  const Header* own = OwnHeader();
  // Class and byte order are compared before the header's length, because they decide its layout:
  // a 32-bit header is shorter than a 64-bit one, and the fields after the identification would be
  // misread.
  if (own != nullptr && h.e_ident[EI_CLASS] != own->e_ident[EI_CLASS])
    return "it is an ELF file of the " + ClassText(h.e_ident[EI_CLASS]) +
           " class, not of this machine's " + ClassText(own->e_ident[EI_CLASS]);
  if (own != nullptr && h.e_ident[EI_DATA] != own->e_ident[EI_DATA])
    return String("it is an ELF file of another byte order than this machine's");
  if (got < sizeof h) return Cut("its ELF header", sizeof h, size);
  if (own != nullptr && h.e_machine != own->e_machine)
    return "it is an ELF file for machine type " + std::to_string(h.e_machine) +
           ", not this machine's " + std::to_string(own->e_machine);
  if (h.e_type != ET_DYN) return String("it is an ELF file but no shared library");
  // Equal entry sizes let the table be read straight into the vector below.
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(SegmentHeader))
    return String("its table of segments is damaged");
  const std::uint64_t segmentsLength = std::uint64_t{h.e_phnum} * sizeof(SegmentHeader);
  if (!Inside(h.e_phoff, segmentsLength, size))
    return Cut("its table of segments", h.e_phoff + segmentsLength, size);

  std::vector<SegmentHeader> segments(h.e_phnum);
  if (!file.Read(segments.data(), segmentsLength, h.e_phoff)) return String("it could not be read");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentHeader& s = segments[i];
    // A segment at offset 4096 with 8192 bytes needs a file of 12288 bytes; in one of 10000 it is
    // reported as cut short.
    if (!Inside(s.p_offset, s.p_filesz, size))
      return Cut("its segment " + std::to_string(i), s.p_offset + s.p_filesz, size);
  }
  if (std::optional<String> why = WhyNotMappable(segments)) return why;
  // Loading goes by segments, so a library without a section table passes. Where there is one,
  // only its place in the file is checked, not its entries.
  if (h.e_shnum != 0) {
    if (h.e_shentsize != sizeof(SectionHeader)) return String("its table of sections is damaged");
    const std::uint64_t sectionsLength = std::uint64_t{h.e_shnum} * sizeof(SectionHeader);
    if (!Inside(h.e_shoff, sectionsLength, size))
      return Cut("its table of sections", h.e_shoff + sectionsLength, size);
  }
  return std::nullopt;
}

}  // namespace skylark
