// The strict reader of the browser sign-in's poll answer. Errors carry the line and column
// where reading stopped.
#include <optional>
#include <vector>

#include "strict_json_reader.hpp"
#include "zinq/cli/wallet.hpp"

namespace zinq::cli {
namespace {

constexpr int kMaxDepth = 128;

class Reader : StrictJsonReader {
 public:
  explicit Reader(std::string_view text) : StrictJsonReader(text, {.max_depth = kMaxDepth}) {}

  std::expected<PollSuccess, std::string> read() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    std::expected<PollSuccess, std::string> record = std::unexpected(std::string());
    if (peek() == '{') {
      record = read_object();
    } else if (peek() == '[') {
      record = read_array();
    } else {
      return type_error("struct PollSuccess");
    }
    if (!record) return record;
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return record;
  }

 private:
  std::expected<PollSuccess, std::string> read_object() {
    ++pos_;  // '{'
    std::optional<std::string> id;
    std::optional<std::string> name;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        auto key = read_string();
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (at_end() || peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_ws();
        if (*key == "walletId" || *key == "walletName") {
          auto& slot = *key == "walletId" ? id : name;
          if (slot) return fail("duplicate field `" + *key + "`");
          auto value = string_field();
          if (!value) return std::unexpected(value.error());
          slot = std::move(*value);
        } else if (auto skipped = skip_value(1); !skipped) {
          return std::unexpected(skipped.error());
        }
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail("expected `,` or `}`");
      }
    }
    if (!id) return fail("missing field `walletId`");
    if (!name) return fail("missing field `walletName`");
    return PollSuccess{std::move(*id), std::move(*name)};
  }

  std::expected<PollSuccess, std::string> read_array() {
    ++pos_;  // '['
    std::vector<std::string> fields;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (fields.size() == 2) return fail("trailing characters: expected struct PollSuccess with 2 elements");
        auto value = string_field();
        if (!value) return std::unexpected(value.error());
        fields.push_back(std::move(*value));
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return fail("expected `,` or `]`");
      }
    }
    if (fields.size() < 2) {
      return fail("invalid length " + std::to_string(fields.size()) + ", expected struct PollSuccess with 2 elements");
    }
    return PollSuccess{std::move(fields[0]), std::move(fields[1])};
  }

  std::expected<std::string, std::string> string_field() {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '"') return read_string();
    return type_error("a string");
  }
};

}  // namespace

std::expected<PollSuccess, std::string> read_poll_success(std::string_view body) { return Reader(body).read(); }

}  // namespace zinq::cli
