#pragma once
// The rules for the discovery directory and its entries, shared by the listener and the client.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace zinq::discovery_socket {

// The directory is a real directory (not a symbolic link), owned by this process's effective
// uid, with no rights for group or others. The text says what is wrong.
[[nodiscard]] std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

// As the listener wants it: made (mode 0700, parents as needed) when missing; an existing
// directory of ours with wider rights is narrowed to 0700; anything else is refused.
[[nodiscard]] std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

// "directory ... is a symbolic link" and the like, or the system's text for errno.
[[nodiscard]] std::string errno_text(int error);

}  // namespace zinq::discovery_socket
