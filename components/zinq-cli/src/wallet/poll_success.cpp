// The strict reader of the browser sign-in's poll answer. Errors carry the line and column
// where reading stopped.
#include "strict_json_reader.hpp"
#include "zinq/cli/wallet.hpp"

namespace zinq::cli {
namespace {

constexpr int kMaxDepth = 128;

class Reader : StrictJsonReader {
 public:
  explicit Reader(std::string_view text) : StrictJsonReader(text, {.max_depth = kMaxDepth}) {}

  std::expected<PollSuccess, std::string> read() {
    static constexpr std::string_view kNames[] = {"walletId", "walletName"};
    skip_ws();
    PollSuccess record;
    auto done = read_record(
        "PollSuccess", kNames,
        [&](std::size_t i) { return string_into(i == 0 ? record.wallet_id : record.wallet_name); },
        "trailing characters: expected struct PollSuccess with 2 elements");
    if (!done) return std::unexpected(done.error());
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return record;
  }
};

}  // namespace

std::expected<PollSuccess, std::string> read_poll_success(std::string_view body) { return Reader(body).read(); }

}  // namespace zinq::cli
