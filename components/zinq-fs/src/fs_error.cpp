/*
 * Builds tagged error values and renders them as text, either as a one-line message or as a
 * structured debug form with quoted fields. PathResolution errors carry no path: their whole text
 * sits in detail, and both renderers return early for them.
 */
#include "zinq/fs/fs_error.hpp"

#include <system_error>
#include <utility>

namespace zinq::fs {

FsError FsError::read(std::string path, std::string detail) {
  return {Kind::Read, std::move(path), std::move(detail)};
}
FsError FsError::write(std::string path, std::string detail) {
  return {Kind::Write, std::move(path), std::move(detail)};
}
FsError FsError::dir(std::string path, std::string detail) {
  return {Kind::Dir, std::move(path), std::move(detail)};
}
FsError FsError::lock(std::string path, std::string detail) {
  return {Kind::Lock, std::move(path), std::move(detail)};
}
FsError FsError::path_resolution(std::string text) {
  return {Kind::PathResolution, {}, std::move(text)};
}

std::string FsError::to_string() const {
  std::string_view head;
  switch (kind) {
    case Kind::Read:
      head = "file read error: ";
      break;
    case Kind::Write:
      head = "file write error: ";
      break;
    case Kind::Dir:
      head = "directory error: ";
      break;
    case Kind::Lock:
      head = "lock error: ";
      break;
    case Kind::PathResolution:
      return "path resolution error: " + detail;
  }
  // A Read error with path "a.txt" and detail "denied" becomes "file read error: a.txt: denied".
  std::string out(head);
  out += path;
  out += ": ";
  out += detail;
  return out;
}

namespace {

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; other characters, newlines
// included, pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string FsError::debug_string() const {
  std::string_view name;
  switch (kind) {
    case Kind::Read:
      name = "Read";
      break;
    case Kind::Write:
      name = "Write";
      break;
    case Kind::Dir:
      name = "Dir";
      break;
    case Kind::Lock:
      name = "Lock";
      break;
    case Kind::PathResolution:
      return "PathResolution(" + quoted(detail) + ")";
  }
  // A Dir error with path x and detail y gives: Dir { path: "x", detail: "y" }.
  return std::string(name) + " { path: " + quoted(path) + ", detail: " + quoted(detail) + " }";
}

// Takes the error number as an argument, so callers can save errno before cleanup calls change it.
std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace zinq::fs
