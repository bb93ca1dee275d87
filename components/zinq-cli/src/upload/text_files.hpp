#pragma once
// Small text helpers of the upload: whole files read as UTF-8, Unicode white space trimmed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zinq::cli::upload_detail {

// The file's bytes, refused unless they are UTF-8; the error is the reason as text.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

[[nodiscard]] bool is_utf8(std::string_view text);
// `text` without trailing (or leading) Unicode white space.
[[nodiscard]] std::string_view trim_end_unicode(std::string_view text);
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace zinq::cli::upload_detail
