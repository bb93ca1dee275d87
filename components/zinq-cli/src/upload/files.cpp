/*
 * Finds the RDF and SPARQL query files under an upload path and builds the names used for them.
 * collect_upload_files walks the path, filters by name and file type, and lets classify choose the
 * list by extension. upload_relative_name cuts the root off a path, and graph_name_for_iri
 * percent-encodes a name. No state is kept between calls.
 */
#include <algorithm>
#include <system_error>

#include "upload/text_files.hpp"
#include "zinq/cli/upload.hpp"

namespace zinq::cli {
namespace {

enum class FileClass { Rdf, Query, None };

// By the text after the last "." of the name, exactly (case counts).
FileClass classify(const std::filesystem::path& file) {
  const std::string ext = file.extension().native();
  if (ext == ".ttl" || ext == ".nt" || ext == ".nq" || ext == ".rdf" || ext == ".trig") return FileClass::Rdf;
  if (ext == ".rq") return FileClass::Query;
  return FileClass::None;
}

// Compares whole components, so "x/impl/b.ttl" matches but "impl2/b.ttl" does not. The path must
// be relative to the upload root, or an "impl" above the root would match for every file.
bool has_impl_component(const std::filesystem::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == "impl"; });
}

void add(UploadFileLists& lists, const std::filesystem::path& file) {
  switch (classify(file)) {
    case FileClass::Rdf: lists.rdf_files.push_back(file); break;
    case FileClass::Query: lists.query_files.push_back(file); break;
    case FileClass::None: break;
  }
}

}  // namespace

UploadFileLists collect_upload_files(const std::filesystem::path& path) {
  UploadFileLists lists;
  std::error_code ec;
  // A path that names a file is only classified; the filters for dot names, node_modules and impl
  // apply to the directory walk alone.
  if (std::filesystem::is_regular_file(path, ec)) {
    add(lists, path);
    return lists;
  }
  if (!std::filesystem::is_directory(path, ec)) return lists;

  // Links are never followed (a link to a directory is not entered, so a loop cannot be
  // either); entries that cannot be read are passed over.
  std::filesystem::recursive_directory_iterator it(
      path, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return lists;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const auto& entry = *it;
    const std::string name = entry.path().filename().native();
    if (name.starts_with('.') || name == "node_modules") {
      // Without this the walk would skip the directory entry itself but still visit the files
      // inside it.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    // is_regular_file looks through a link to its target, so links need the second test.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const auto& file = entry.path();
    if (file.extension() == ".ttl" && has_impl_component(file.lexically_relative(path))) continue;
    add(lists, file);
  }
  // path's ordering compares component by component.
  std::sort(lists.rdf_files.begin(), lists.rdf_files.end());
  std::sort(lists.query_files.begin(), lists.query_files.end());
  return lists;
}

// Compares component by component: root "/data/up/" and file "/data/up/a/b.ttl" leave "a/b.ttl".
// Nothing is normalised, and a file that does not start with the root keeps its full path.
std::string upload_relative_name(const std::filesystem::path& file, const std::filesystem::path& root) {
  auto f = file.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (f == file.end() || *f != part) return upload_detail::lossy_utf8(file.native());
    ++f;
  }
  std::filesystem::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  return upload_detail::lossy_utf8(rest.native());
}

// '/' is kept, so directories stay visible. '%' is escaped too: "a b" becomes "a%20b" while
// "a%20b" becomes "a%2520b", which keeps the two apart.
std::string graph_name_for_iri(std::string_view relative_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative_name.size());
  auto escape_bytes = [&](std::string_view bytes) {
    for (unsigned char b : bytes) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  };
  for (std::size_t i = 0; i < relative_name.size();) {
    const auto b = static_cast<unsigned char>(relative_name[i]);
    if (b < 0x80) {
      const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                        std::string_view("-._~/!$&'()*+,;=@").find(static_cast<char>(b)) != std::string_view::npos;
      if (keep) {
        out.push_back(static_cast<char>(b));
      } else {
        escape_bytes(relative_name.substr(i, 1));
      }
      ++i;
      continue;
    }
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened, which keeps the indexing of seq in
    // range.
    len = std::min(len, relative_name.size() - i);
    const std::string_view seq = relative_name.substr(i, len);
    // The characters RFC 3987 allows outside ASCII (ucschar); U+FFFD and the private and
    // special ranges are escaped.
    char32_t cp = 0;
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which is kept; EF BF BD gives 0xFFFD, above 0xFFEF, and
    // becomes %EF%BF%BD.
    if (len == 2) cp = ((b & 0x1F) << 6) | (seq[1] & 0x3F);
    if (len == 3) cp = ((b & 0x0F) << 12) | ((seq[1] & 0x3F) << 6) | (seq[2] & 0x3F);
    if (len == 4) cp = ((b & 0x07) << 18) | ((seq[1] & 0x3F) << 12) | ((seq[2] & 0x3F) << 6) | (seq[3] & 0x3F);
    const bool ucschar = (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
                         (cp >= 0xFDF0 && cp <= 0xFFEF) ||
                         (cp >= 0x10000 && cp <= 0xEFFFD && (cp & 0xFFFF) <= 0xFFFD);
    // The arithmetic above does not check the continuation bytes, so the range test alone is not
    // enough to copy seq unescaped.
    if (ucschar && upload_detail::is_utf8(seq)) {
      out.append(seq);
    } else {
      escape_bytes(seq);
    }
    i += len;
  }
  return out;
}

}  // namespace zinq::cli
