// Feeds arbitrary bytes to the seed-phrase parser and checks what a result promises: a parsed
// phrase has an accepted length and reads back to itself; an error names a position inside
// the phrase or a count that is not accepted.

#include <zinq/node_identity/bip39.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zinq::node_identity::Bip39ErrorKind;
  using zinq::node_identity::Mnemonic;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = Mnemonic::parse(text);
  if (parsed) {
    const std::size_t words = parsed->word_count();
    check(words >= 12 && words <= 24 && words % 3 == 0);
    const std::string phrase = parsed->phrase();
    const auto again = Mnemonic::parse(phrase);
    check(again.has_value() && *again == *parsed);
    return 0;
  }
  const auto& error = parsed.error();
  check(!error.to_string().empty());
  switch (error.kind) {
    case Bip39ErrorKind::BadWordCount:
      check(error.value > 24 || error.value % 3 != 0 || error.value < 12);
      check(error.value <= size);
      break;
    case Bip39ErrorKind::UnknownWord:
      check(error.value < size);
      break;
    case Bip39ErrorKind::InvalidChecksum:
      break;
  }
  return 0;
}
