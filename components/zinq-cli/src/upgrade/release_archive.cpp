// The build archive reader: a gzip-compressed tar held in memory, unpacked into memory.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "zinq/cli/upgrade.hpp"

namespace zinq::cli {
namespace {

// Unpacks a gzip-compressed tar from memory with libarchive and returns the release programs in
// it, keyed by name. extract_release_binaries walks the entries in order, keeps regular files
// whose stem is a release name, and at the end checks that the required ones were found. A read
// error or an oversized entry ends the whole call, so the caller gets a full set or an error text.
// The handle sits in a unique_ptr with ArchiveCloser, which frees it on the early returns too.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive returns null when it has recorded no error. The text belongs to the handle, so it is
// copied.
std::string archive_error_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// The last path component without its last extension: "bin/zinq-host.exe" -> "zinq-host",
// "zinq.tar.exe" -> "zinq.tar", ".profile" -> ".profile"; empty when there is none.
std::string_view release_entry_stem(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // These name directories; the extension rule below would cut ".." down to ".".
  if (name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_release_binary(std::string_view stem) {
  for (std::string_view name : kReleaseBinaryNames) {
    if (stem == name) return true;
  }
  return false;
}

}  // namespace

std::expected<ReleaseBinaries, std::string> extract_release_binaries(std::string_view archive,
                                                                     std::size_t max_entry_bytes) {
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return std::unexpected("failed to read archive: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // libarchive reads straight from this buffer without copying it, so `archive` must stay valid
  // until the last entry is read.
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return std::unexpected("failed to read archive: " + archive_error_text(reader.get()));
  }
  ReleaseBinaries binaries;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises: a warning still delivers an entry, while
    // ARCHIVE_FAILED and ARCHIVE_FATAL end the read.
    if (status < ARCHIVE_WARN) {
      return std::unexpected("failed to read archive entry: " + archive_error_text(reader.get()));
    }
    // The UTF-8 form is null when the name cannot be converted; the name as stored is then used.
    const char* path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);
    if (path == nullptr) {
      return std::unexpected("invalid path in archive: " + archive_error_text(reader.get()));
    }
    // Only regular files carry programs: a directory or link named like one is not a program.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string_view stem = release_entry_stem(path);
    if (stem.empty() || !is_release_binary(stem)) continue;
    const std::string name(stem);
    const auto too_large = [&] {
      return std::unexpected("failed to extract " + name + ": entry larger than " +
                             std::to_string(max_entry_bytes) + " bytes");
    };
    std::string contents;
    // A declared size over the limit is refused before any memory is reserved for it.
    if (archive_entry_size_is_set(entry) != 0) {
      const auto declared = archive_entry_size(entry);
      if (declared < 0 || static_cast<std::uint64_t>(declared) > max_entry_bytes) return too_large();
      contents.reserve(static_cast<std::size_t>(declared));
    }
    char block[1 << 16];
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.get(), block, sizeof block);
      if (got == 0) break;
      if (got < 0) {
        return std::unexpected("failed to extract " + name + ": " + archive_error_text(reader.get()));
      }
      // The limit is tested again before each append, because a header may carry no size at all.
      if (contents.size() + static_cast<std::size_t>(got) > max_entry_bytes) return too_large();
      contents.append(block, static_cast<std::size_t>(got));
    }
    // Entries with the same stem, such as one name in two directories, share a key: the last one
    // wins.
    binaries.insert_or_assign(name, std::move(contents));
  }
  for (std::string_view name : kReleaseBinaryNames) {
    // The optional program may be absent here; run_upgrade asks for it only where it is already
    // installed.
    if (name == kOptionalReleaseBinary) continue;
    if (!binaries.contains(name)) return std::unexpected("archive is missing binary: " + std::string(name));
  }
  return binaries;
}

}  // namespace zinq::cli
