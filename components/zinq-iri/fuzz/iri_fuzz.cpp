// Feeds arbitrary bytes to the IRI parser and to reference resolution, and checks that a
// parsed IRI's components put back together give its text.

#include <zinq/iri/iri.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborting is what the fuzzer registers as a crash, and unlike assert it also works with NDEBUG
// defined.
void check(bool condition) {
  if (!condition) std::abort();
}

void check_components(const zinq::iri::IriRef& iri) {
  std::string rebuilt(iri.scheme());
  rebuilt += ':';
  if (auto authority = iri.authority()) {
    rebuilt += "//";
    std::string auth;
    if (auto userinfo = authority->userinfo()) auth.append(*userinfo).push_back('@');
    auth += authority->host();
    if (auto port = authority->port()) auth.append(":").append(*port);
    check(auth == authority->text());
    rebuilt += auth;
  }
  rebuilt += iri.path();
  if (auto query = iri.query()) rebuilt.append("?").append(*query);
  if (auto fragment = iri.fragment()) rebuilt.append("#").append(*fragment);
  check(rebuilt == iri.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto borrowed = zinq::iri::iri_parse_borrowed(text);
  auto owned = zinq::iri::iri_parse_owned(std::string(text));
  // Both entry points see the same bytes, so they must agree on success, on positions and on the
  // error.
  check(borrowed.has_value() == owned.has_value());
  if (borrowed) {
    check_components(*borrowed);
    check(owned->positions() == borrowed->positions());
  } else {
    check(borrowed.error() == owned.error().error);
    // The index equals size when the input ends too early.
    check(borrowed.error().index <= size);
    check(owned.error().text == text);
  }

  // Static, so the base is parsed once and not for each input.
  static const zinq::iri::Iri base = zinq::iri::Iri::known("http://a/b/c/d;p?q");
  auto resolved = zinq::iri::resolve_iri(base, text);
  if (resolved) {
    check_components(resolved->as_ref());
    check(zinq::iri::Iri::parse(resolved->text()).has_value());
  }
  return 0;
}
