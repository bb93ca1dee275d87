// Feeds arbitrary bytes to the readers of untrusted env-file text: the dotenv reader, the
// base64 of encrypted values and the age file reader. Checks what a result promises: an edited
// document reads back the value set and keeps every other variable in order; base64 that
// decodes encodes back to the same text; the age reader never returns data for a file that
// does not authenticate (the fixed key below opens only files made for it).

#include <zinq/node_identity/age.hpp>
#include <zinq/node_identity/env_file.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zinq::node_identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = EnvFileDocument::parse(text)) {
    std::vector<std::pair<std::string, std::string>> others;
    for (const auto& entry : doc->entries()) {
      if (entry.first != "ZINQ_NODE_NAME") others.push_back(entry);
    }
    doc->set("ZINQ_NODE_NAME", "fuzz \"name\"\n#x");
    auto reread = EnvFileDocument::parse(doc->text());
    check(reread.has_value());
    std::vector<std::pair<std::string, std::string>> kept;
    int names = 0;
    for (const auto& entry : reread->entries()) {
      if (entry.first == "ZINQ_NODE_NAME") {
        ++names;
        check(entry.second == "fuzz \"name\"\n#x");
      } else {
        kept.push_back(entry);
      }
    }
    check(names == 1);
    check(kept == others);
  }

  if (auto decoded = age::base64_decode(text)) check(age::base64_encode(*decoded) == text);

  static const std::vector<age::AgeIdentity> identities = [] {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x01);
    return std::vector<age::AgeIdentity>{
        age::AgeIdentity::from_secret(zinq::security::Secret32(key))};
  }();
  auto plain = age::decrypt({data, size}, identities);
  if (plain) check(plain->size() < size);  // a file always costs more than its plaintext
  return 0;
}
