// FsError: the one error of every file and directory operation. It owns its texts (the path as
// displayed and a readable detail, usually the operating system's message), so it can be moved
// between threads and tasks freely. It converts into the Fs category of core::SystemError.
#pragma once

#include <string>
#include <string_view>

#include <zinq/core/error_category.hpp>

namespace zinq::fs {

struct FsError {
  static constexpr core::ErrorCategory kCategory = core::ErrorCategory::Fs;

  enum class Kind {
    Read,
    Write,
    Dir,
    // Part of the type for callers that lock files; no operation here returns it.
    Lock,
    // Carries one text explaining why a path cannot be resolved; `path` stays empty.
    PathResolution,
  };

  Kind kind = Kind::Read;
  std::string path;
  std::string detail;

  [[nodiscard]] static FsError read(std::string path, std::string detail);
  [[nodiscard]] static FsError write(std::string path, std::string detail);
  [[nodiscard]] static FsError dir(std::string path, std::string detail);
  [[nodiscard]] static FsError lock(std::string path, std::string detail);
  [[nodiscard]] static FsError path_resolution(std::string text);

  // "file read error: {path}: {detail}", "file write error: ...", "directory error: ...",
  // "lock error: ...", or "path resolution error: {text}".
  [[nodiscard]] std::string to_string() const;
  // The variant name with the fields, e.g. `Read { path: "/x", detail: "..." }`.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const FsError&, const FsError&) = default;
};

// The display text of an errno value, as the operating system words it.
[[nodiscard]] std::string os_error_text(int err);

}  // namespace zinq::fs
