/*
 * Reads, edits and writes env files whose secret values are encrypted to an age identity.
 * EnvFileDocument keeps the lines as written, so an edit leaves the other lines alone.
 * EnvFileLoader::open finds the identities, and in Write mode makes the default one if it is
 * missing; the loader then encrypts with the first identity and decrypts with the whole list.
 * load_values turns a file into a name-to-value map for both the loader and the keyless
 * read_env_file_values. load_standard_env_chain feeds such a map into an Env without replacing
 * what is already set.
 */
#include <zinq/node_identity/env_file.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <zinq/fs/atomic_file.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/node_identity/credential_store.hpp>
#include <zinq/telemetry/log.hpp>

#include "text_util.hpp"

namespace zinq::node_identity {
namespace {

constexpr const char* kTarget = "zinq_node_identity";
constexpr std::size_t kMaxEnvFileBytes = 64 << 20;

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare value needs no quotes when it holds only these characters.
bool is_bare_safe(std::string_view value) {
  // Blanks, '#', quotes and backslashes are not in the set because parse_line gives them a
  // meaning. An empty value passes: "KEY=" reads back as empty. Bytes from 0x80 up let UTF-8 text
  // stay unquoted.
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("_-./:@+,=[]%^~").find(c) != std::string_view::npos ||
                    static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Must stay the inverse of the double-quote branch in parse_line. A line break has to become \n
// here, since the parser splits the file into lines before it looks at quotes.
std::string quote_value(std::string_view value) {
  if (is_bare_safe(value)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// A line without a key is blank or a comment; EnvFileDocument keeps its text but entries() passes
// over it.
struct ParsedLine {
  std::optional<std::string> key;
  std::string value;
};

// Parses one line, given without its line ending, from left to right: optional "export", name,
// '=', then a quoted or bare value. Blanks around '=' are allowed. An error carries no line
// number; EnvFileDocument::parse adds it.
std::expected<ParsedLine, std::string> parse_line(std::string_view line) {
  std::string_view rest = trim_blanks(line);
  if (rest.empty() || rest.front() == '#') return ParsedLine{};
  // The blank after "export" is required, so that "export=1" and "exports=1" still define
  // variables of those names.
  if (rest.starts_with("export") && rest.size() > 6 && is_blank(rest[6])) {
    rest = trim_blanks(rest.substr(7));
  }
  std::size_t k = 0;
  if (rest.empty() || !is_key_start(rest[0])) return std::unexpected("expected a variable name");
  while (k < rest.size() && is_key_char(rest[k])) ++k;
  ParsedLine out;
  out.key = std::string(rest.substr(0, k));
  rest = rest.substr(k);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return std::unexpected("expected '=' after the name");
  rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const char quote = rest.front();
    std::size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == quote) {
        closed = true;
        break;
      }
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        const char e = rest[++i];
        switch (e) {
          case 'n':
            out.value += '\n';
            break;
          case 'r':
            out.value += '\r';
            break;
          case 't':
            out.value += '\t';
            break;
          default:
            out.value += e;
        }
        continue;
      }
      out.value += c;
    }
    if (!closed) return std::unexpected("unterminated quoted value");
    std::string_view after = trim_blanks(rest.substr(i + 1));
    if (!after.empty() && after.front() != '#') {
      return std::unexpected("unexpected text after the quoted value");
    }
    return out;
  }
  // A bare value ends at a comment that follows white space.
  std::size_t end = rest.size();
  // For "a#b # c" the first '#' follows 'a' and stays; the one at index 4 follows a blank, so the
  // value is "a#b" once the blank is trimmed.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '#' && is_blank(rest[i - 1])) {
      end = i;
      break;
    }
  }
  out.value = std::string(trim_blanks(rest.substr(0, end)));
  return out;
}

struct FileRead {
  std::string text;
  bool private_to_user = false;  // a regular file of this user with no group or other bits
};

// A missing file gives nullopt rather than an error, since load_values and read_for_edit treat
// that case differently. Unlike read_private_file, this follows symbolic links and accepts other
// owners and modes; private_to_user reports the outcome so that load_values can decide on
// clear-text secrets.
std::expected<std::optional<FileRead>, std::string> read_env_file(const std::filesystem::path& file) {
  const std::string shown = fs::display_path(file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(shown + ": " + fs::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(shown + " is not a regular file");
  }
  FileRead out;
  // Taken from the open descriptor, so it describes the file actually read; for a symbolic link
  // that is its target. Mode 0600 qualifies, 0644 does not.
  out.private_to_user = st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(shown + ": " + fs::os_error_text(err));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // Counting while reading bounds memory even if the file grows: the text can pass the 64 MiB
    // limit by no more than one buffer before the read is given up.
    if (out.text.size() > kMaxEnvFileBytes) {
      ::close(fd);
      return std::unexpected(shown + " is too large for an env file");
    }
  }
  ::close(fd);
  return out;
}

// Creates `target` with `content` only if it does not exist yet: a temporary file is written,
// synced and hard-linked to the target, so two processes making a key at once keep one key.
// EEXIST comes back as an error whose text is empty.
std::expected<void, std::string> create_new_private_file(const std::filesystem::path& target,
                                                         std::string_view content) {
  // A random suffix keeps processes from sharing a temporary name, and O_EXCL below refuses one
  // that exists. The temporary file sits beside the target because a hard link cannot cross file
  // systems.
  std::array<unsigned char, 8> raw{};
  security::random_bytes({raw.data(), raw.size()});
  std::filesystem::path temp = target;
  temp += ".tmp." + detail::lower_hex(raw.data(), raw.size());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fs::display_path(temp) + ": " + fs::os_error_text(errno));
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view left = content;
  while (ok && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may accept only part of the data, so the loop goes on with the remainder.
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  int err = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(fs::display_path(temp) + ": " + fs::os_error_text(err));
  }
  // link fails with EEXIST when the target exists, where rename would replace another process's
  // key. errno is saved before unlink can change it.
  const int linked = ::link(temp.c_str(), target.c_str());
  err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return std::unexpected(std::string());
    return std::unexpected(fs::display_path(target) + ": " + fs::os_error_text(err));
  }
  // Syncing the directory helps the new name survive a crash. This is best effort: the target is
  // already in place, so a failure here is not reported.
  const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::vector<age::AgeIdentity>, std::string> read_identities(
    const std::filesystem::path& file) {
  auto text = read_private_file(file);
  if (!text) return std::unexpected("age identity file " + text.error());
  if (!*text) return std::unexpected("age identity file " + fs::display_path(file) + " not found");
  auto identities = age::parse_identity_file(**text);
  // The text holds private keys, so it is wiped before the parse result is checked, which covers
  // the failure path as well.
  security::secure_wipe_range(**text);
  if (!identities) {
    return std::unexpected("age identity file " + fs::display_path(file) + ": " +
                           identities.error());
  }
  return identities;
}

}  // namespace

// EnvFileDocument

std::expected<EnvFileDocument, std::string> EnvFileDocument::parse(std::string_view text) {
  EnvFileDocument doc;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view content = line;
    // Only the parser's view loses the '\r'. The stored line keeps it, so text() writes untouched
    // CRLF lines back as they were.
    if (content.ends_with('\r')) content.remove_suffix(1);
    auto parsed = parse_line(content);
    if (!parsed) return std::unexpected("line " + std::to_string(line_no) + ": " + parsed.error());
    doc.lines_.push_back(Line{std::string(line), std::move(parsed->key), std::move(parsed->value)});
  }
  return doc;
}

std::vector<std::pair<std::string, std::string>> EnvFileDocument::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Line& line : lines_) {
    if (line.key) out.emplace_back(*line.key, line.value);
  }
  return out;
}

// Rewrites the first line that defines the key, in place, and drops later ones, since load_values
// lets the last definition win and a leftover would hide the new value. Without a match the line
// is appended. The key is written unquoted, so it must be a name parse_line accepts.
void EnvFileDocument::set(std::string_view key, std::string_view value) {
  std::string text(key);
  text += '=';
  text += quote_value(value);
  bool placed = false;
  std::vector<Line> kept;
  kept.reserve(lines_.size() + 1);
  for (Line& line : lines_) {
    if (line.key && *line.key == key) {
      if (placed) continue;
      const bool exported = trim_blanks(line.text).starts_with("export");
      line.text = exported ? "export " + text : text;
      line.value = std::string(value);
      placed = true;
    }
    kept.push_back(std::move(line));
  }
  if (!placed) kept.push_back(Line{text, std::string(key), std::string(value)});
  lines_ = std::move(kept);
}

bool EnvFileDocument::remove(std::string_view key) {
  const auto before = lines_.size();
  std::erase_if(lines_, [&](const Line& line) { return line.key && *line.key == key; });
  return lines_.size() != before;
}

// Every line gets a '\n', so a file whose last line had none gains one when written.
std::string EnvFileDocument::text() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.text;
    out += '\n';
  }
  return out;
}

// EnvFileLoader

std::expected<EnvFileLoader, std::string> EnvFileLoader::open(const Env& env, Mode mode) {
  if (auto named = env.get_non_empty(kAgeIdentityFileVariable)) {
    std::filesystem::path file(*named);
    if (file.is_relative()) {
      // Relative to the directory of the given Env, which need not be the one the process itself
      // reports.
      auto cwd = env.current_dir();
      if (!cwd) return std::unexpected(cwd.error());
      file = *cwd / file;
    }
    auto identities = read_identities(file);
    if (!identities) return std::unexpected(identities.error());
    return EnvFileLoader(*std::move(identities), file);
  }
  auto config_dir = fs::config_dir_from_env_in(env.dir_environment());
  if (!config_dir) return std::unexpected(config_dir.error());
  const std::filesystem::path file = *config_dir / "age" / "identity.txt";
  if (mode == Mode::Write) {
    // This read separates "missing" from "present but refused", such as by a wrong mode, so that a
    // key is made only when there is none. The text itself is not needed and is wiped below.
    auto existing = read_private_file(file);
    if (!existing) return std::unexpected("age identity file " + existing.error());
    if (!*existing) {
      if (auto dir = ensure_private_dir(file.parent_path()); !dir) {
        return std::unexpected(dir.error());
      }
      const age::AgeIdentity fresh = age::AgeIdentity::generate();
      std::string text = age::identity_file_text(fresh);
      auto made = create_new_private_file(file, text);
      security::secure_wipe_range(text);
      // An empty error text means that another process created the file first. That is no failure:
      // the read below picks up the key that process wrote, and ours is dropped.
      if (!made && !made.error().empty()) return std::unexpected(made.error());
      if (made) {
        ZINQ_INFO(kTarget, "created age identity", field("path", fs::display_path(file)),
                  field("recipient", age::encode_recipient(fresh.recipient)));
      }
    } else {
      security::secure_wipe_range(**existing);
    }
  }
  auto identities = read_identities(file);
  if (!identities) return std::unexpected(identities.error());
  return EnvFileLoader(*std::move(identities), file);
}

std::string EnvFileLoader::recipient() const {
  if (identities_.empty()) return {};
  return age::encode_recipient(identities_.front().recipient);
}

// Encrypts to the first identity only, while decrypt_value tries the whole list. A new identity
// placed at the top of the file therefore takes over new values, and those below it can still open
// old ones.
std::expected<std::string, std::string> EnvFileLoader::encrypt_value(std::string_view value) const {
  if (identities_.empty()) return std::unexpected("no age identity available");
  const std::array<security::X25519PublicKey, 1> recipients{identities_.front().recipient};
  auto sealed = age::encrypt({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()},
                             recipients);
  if (!sealed) return std::unexpected(sealed.error());
  std::string out(kEncryptedValuePrefix);
  out += age::base64_encode(*sealed);
  out += ']';
  return out;
}

std::expected<std::string, std::string> EnvFileLoader::decrypt_value(std::string_view text) const {
  if (!text.starts_with(kEncryptedValuePrefix) || !text.ends_with(']')) {
    return std::unexpected("not an encrypted value");
  }
  text.remove_prefix(kEncryptedValuePrefix.size());
  text.remove_suffix(1);
  if (identities_.empty()) return std::unexpected("no age identity available");
  auto sealed = age::base64_decode(text);
  if (!sealed) return std::unexpected("encrypted value: " + sealed.error());
  auto plain = age::decrypt(*sealed, identities_);
  if (!plain) return std::unexpected(plain.error());
  std::string out(plain->begin(), plain->end());
  security::secure_wipe_range(*plain);
  // Env::get reports a value that is not UTF-8 as unset, so it is refused here with a clear error
  // instead.
  if (!detail::is_valid_utf8(out)) {
    security::secure_wipe_range(out);
    return std::unexpected("decrypted value is not valid UTF-8");
  }
  return out;
}

namespace {

// load and read_env_file_values: decrypts with `decrypter`, or leaves encrypted values as written.
std::expected<std::map<std::string, std::string>, std::string> load_values(
    const std::filesystem::path& file, const EnvFileLoader* decrypter) {
  auto read = read_env_file(file);
  if (!read) return std::unexpected(read.error());
  // A missing file is an error when loading, whereas read_for_edit starts an empty document for
  // it.
  if (!*read) return std::unexpected(fs::display_path(file) + ": " + fs::os_error_text(ENOENT));
  auto doc = EnvFileDocument::parse((*read)->text);
  security::secure_wipe_range((*read)->text);
  if (!doc) return std::unexpected(fs::display_path(file) + ": " + doc.error());
  std::map<std::string, std::string> out;
  // Entries come in file order and the last definition of a name wins. One value that cannot be
  // decrypted fails the whole load, so no partial map is returned.
  for (auto& [name, value] : doc->entries()) {
    if (value.starts_with(kEncryptedValuePrefix) && decrypter == nullptr) {
      out.insert_or_assign(name, value);
    } else if (value.starts_with(kEncryptedValuePrefix)) {
      auto plain = decrypter->decrypt_value(value);
      if (!plain) return std::unexpected("failed to decrypt " + name + ": " + plain.error());
      out.insert_or_assign(name, *std::move(plain));
    } else if (EnvFileLoader::is_secret_key(name) && !value.empty() &&
               !(*read)->private_to_user) {
      ZINQ_WARN(kTarget, "skipped clear-text secret in env file not private to the user",
                field("path", fs::display_path(file)), field("variable", name));
      // Removes what an earlier line gave for this name: an encrypted value followed by a skipped
      // clear-text one leaves the variable out, not at its older value.
      out.erase(name);
    } else {
      out.insert_or_assign(name, value);
    }
    security::secure_wipe_range(value);
  }
  return out;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> EnvFileLoader::load(
    const std::filesystem::path& file) const {
  return load_values(file, this);
}

std::expected<std::map<std::string, std::string>, std::string> read_env_file_values(
    const std::filesystem::path& file) {
  return load_values(file, nullptr);
}


// Works on lines as written: encrypted values stay encrypted, so an edit does not need the key of
// every entry in the file.
std::expected<EnvFileDocument, std::string> EnvFileLoader::read_for_edit(
    const std::filesystem::path& file) const {
  auto read = read_env_file(file);
  if (!read) return std::unexpected(read.error());
  if (!*read) return EnvFileDocument{};
  auto doc = EnvFileDocument::parse((*read)->text);
  if (!doc) return std::unexpected(fs::display_path(file) + ": " + doc.error());
  return doc;
}

std::expected<void, std::string> EnvFileLoader::write(const std::filesystem::path& file,
                                                      const EnvFileDocument& document) const {
  const auto parent = file.parent_path();
  // A bare name such as ".env" has an empty parent path, and there is no directory to create.
  if (!parent.empty()) {
    if (auto made = fs::blocking::fs_create_dir_all(parent, 0700); !made) {
      return std::unexpected(made.error().to_string());
    }
  }
  const std::string text = document.text();
  auto written = fs::blocking::fs_write_atomic(file, fs::as_bytes(text), fs::FileSecrecy::Secret);
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::expected<void, std::string> set_env_file_var(const EnvFileLoader& loader, std::string_view key,
                                                  std::string_view value,
                                                  const std::filesystem::path& file) {
  auto doc = loader.read_for_edit(file);
  if (!doc) return std::unexpected(doc.error());
  // Encryption happens before anything is written, so if it fails the file stays as it was.
  if (EnvFileLoader::is_secret_key(key)) {
    auto sealed = loader.encrypt_value(value);
    if (!sealed) return std::unexpected(sealed.error());
    doc->set(key, *sealed);
  } else {
    doc->set(key, value);
  }
  return loader.write(file, *doc);
}

void load_standard_env_chain(Env& env) {
  auto cwd = env.current_dir();
  if (!cwd) return;
  const std::filesystem::path file = *cwd / ".env";
  struct stat st {};
  // Without a .env file there is nothing to do, and leaving here avoids reading the age identity
  // at all.
  if (::stat(file.c_str(), &st) != 0) return;
  auto opened = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  // A file with no encrypted values can still be loaded when no identity can be opened, so that
  // failure does not end the function.
  const EnvFileLoader loader = opened ? *std::move(opened) : EnvFileLoader::without_key();
  const std::string path = fs::display_path(file);
  auto vars = loader.load(file);
  if (!vars) {
    ZINQ_DEBUG(kTarget, "failed to load env file", field("path", path), field("error", vars.error()));
    return;
  }
  for (auto& [name, value] : *vars) {
    // Variables already set take precedence over the file. ProcessEnv and SnapshotEnv store their
    // own copy in set, so this one can be wiped right after.
    if (!env.contains(name)) env.set(name, value);
    security::secure_wipe_range(value);
  }
  ZINQ_DEBUG(kTarget, "loaded env file", field("path", path));
}

}  // namespace zinq::node_identity
