// Encrypted env files: dotenv text whose secret values are age-encrypted to the user's own age
// identity and written as "ENC[AGE:b64:<base64 of the binary age file>]".
//
// The loader finds its age identity in the file named by ZINQ_AGE_IDENTITY_FILE, else in
// `<config dir>/age/identity.txt`. A loader opened for writing creates that default file (a
// fresh X25519 identity, 0600 in a 0700 directory) when it does not exist yet; a loader opened
// for reading fails without it, and so does either one when the named file is missing, a
// symbolic link, not the user's or open to group or others.
//
// Variables whose names hold SECRET, KEY, SEED, PHRASE or MNEMONIC are written encrypted. When
// a file is loaded, an encrypted value is decrypted (a failure fails the load); a clear-text
// value of such a name is taken only from a file of the user with mode 0600, otherwise skipped
// with a warning that names the variable, never its value. Files are written with mode 0600 by
// atomic replacement.
//
// A loader is immutable after opening and may be shared between threads.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/node_identity/age.hpp>
#include <zinq/node_identity/env.hpp>

namespace zinq::node_identity {

inline constexpr std::string_view kAgeIdentityFileVariable = "ZINQ_AGE_IDENTITY_FILE";
inline constexpr std::string_view kEncryptedValuePrefix = "ENC[AGE:b64:";

// The text of a dotenv file, kept line by line so that an edit changes only the lines of the
// key it sets. Lines: blank, "# comment", or [export ]KEY=VALUE where VALUE is bare (up to a
// " #" comment, trimmed), 'single-quoted' (literal) or "double-quoted" (\n \r \t \" \\ escapes).
class EnvFileDocument {
 public:
  // Fails with "line {n}: {what}" for a line that is none of the above.
  [[nodiscard]] static std::expected<EnvFileDocument, std::string> parse(std::string_view text);

  // The variables in file order with their values unquoted; a key given twice appears twice.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> entries() const;
  // Replaces the first line of `key` (dropping later ones) or appends one; the value is quoted
  // when it needs to be.
  void set(std::string_view key, std::string_view value);
  // Drops every line of `key`; false (and the document unchanged) when it holds none.
  bool remove(std::string_view key);
  [[nodiscard]] std::string text() const;

 private:
  struct Line {
    std::string text;
    std::optional<std::string> key;
    std::string value;
  };
  std::vector<Line> lines_;
};

class EnvFileLoader {
 public:
  enum class Mode { Read, Write };

  // Fails with a text saying why no age key is available.
  [[nodiscard]] static std::expected<EnvFileLoader, std::string> open(const Env& env, Mode mode);
  // A loader without a key: it reads plain values, and an encrypted value fails its load.
  [[nodiscard]] static EnvFileLoader without_key() { return EnvFileLoader({}, {}); }

  [[nodiscard]] const std::filesystem::path& identity_file() const { return identity_file_; }
  // The "age1..." recipient that values are encrypted to (empty without a key).
  [[nodiscard]] std::string recipient() const;
  [[nodiscard]] static bool is_secret_key(std::string_view name) {
    return is_secret_variable_name(name);
  }

  // The variables of `file` with plain values (last one wins for a repeated key).
  [[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> load(
      const std::filesystem::path& file) const;

  // The document of `file` for editing; a missing file is an empty document.
  [[nodiscard]] std::expected<EnvFileDocument, std::string> read_for_edit(
      const std::filesystem::path& file) const;
  // Writes the document to `file` (mode 0600, atomic replacement; missing directories 0700).
  [[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& file,
                                                       const EnvFileDocument& document) const;

  // "ENC[AGE:b64:...]" of `value`, and back.
  [[nodiscard]] std::expected<std::string, std::string> encrypt_value(std::string_view value) const;
  [[nodiscard]] std::expected<std::string, std::string> decrypt_value(std::string_view text) const;

 private:
  EnvFileLoader(std::vector<age::AgeIdentity> identities, std::filesystem::path file)
      : identities_(std::move(identities)), identity_file_(std::move(file)) {}

  std::vector<age::AgeIdentity> identities_;  // the first one is the recipient of writes
  std::filesystem::path identity_file_;
};

// The variables of `file` as EnvFileLoader::load gives them, except that encrypted values stay as
// written ("ENC[AGE:b64:...]"): no key is needed, and a caller decrypts only the values it uses
// (EnvFileLoader::decrypt_value).
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> read_env_file_values(
    const std::filesystem::path& file);

// Sets one variable in an env file through the loader: read, encrypt when the key is secret,
// set, write back. Other lines stay as they were.
[[nodiscard]] std::expected<void, std::string> set_env_file_var(const EnvFileLoader& loader,
                                                                std::string_view key,
                                                                std::string_view value,
                                                                const std::filesystem::path& file);

// The standard chain of a program's start: ".env" in the working directory, read through a
// reading loader (or, without an age key, for its plain values only). Variables that are
// already set keep their values. Silent when there is no such file; a failed load is the debug
// event "failed to load env file" {path, error} and sets nothing.
void load_standard_env_chain(Env& env);

}  // namespace zinq::node_identity
