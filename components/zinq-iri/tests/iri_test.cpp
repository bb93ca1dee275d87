/*
 * Checks IRI parsing, comparison, printing and reference resolution against fixed expectations.
 * Tables feed the parameterized tests: rows give the components of a valid text, the error
 * position and kind of an invalid one, or a reference with its resolved target. Valid texts go
 * through Iri::parse and iri_parse_borrowed, invalid ones through Iri::parse and iri_parse_owned,
 * and the two results must agree. Single tests cover what fits no table, such as aborts, hashing
 * and unusual bases.
 */
#include <zinq/iri/iri.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "printable.hpp"

namespace zinq::iri {
namespace {

using std::nullopt;
using OptText = std::optional<std::string_view>;

struct Components {
  std::string_view text;
  std::string_view scheme;
  OptText authority;
  OptText userinfo;
  OptText host;
  OptText port;
  HostKind host_kind;
  std::string_view path;
  OptText query;
  OptText fragment;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Components. Without it a parameter would be shown as raw object bytes.
void PrintTo(const Components& c, std::ostream* os) { *os << test_support::printable(c.text); }

class IriComponentsTest : public testing::TestWithParam<Components> {};

TEST_P(IriComponentsTest, ParsesComponents) {
  const Components& c = GetParam();
  auto iri = Iri::parse(c.text);
  // The streamed message is evaluated only when the assertion fails, so error() is not called
  // after a successful parse.
  ASSERT_TRUE(iri.has_value()) << c.text << ": " << iri.error().to_string();
  EXPECT_EQ(iri->text(), c.text);
  EXPECT_EQ(iri->scheme(), c.scheme);
  EXPECT_EQ(iri->host_kind(), c.host_kind);
  auto authority = iri->authority();
  // Must be fatal: the block below dereferences c.authority, which is known to be set only if the
  // two sides agree.
  ASSERT_EQ(authority.has_value(), c.authority.has_value());
  if (authority) {
    EXPECT_EQ(authority->text(), *c.authority);
    EXPECT_EQ(authority->userinfo(), c.userinfo);
    EXPECT_EQ(authority->host(), *c.host);
    EXPECT_EQ(authority->port(), c.port);
    EXPECT_EQ(authority->host_parsed().kind, c.host_kind);
    EXPECT_EQ(authority->host_parsed().reg_name,
              c.host_kind == HostKind::RegName ? *c.host : std::string_view());
  }
  EXPECT_EQ(iri->path(), c.path);
  EXPECT_EQ(iri->query(), c.query);
  EXPECT_EQ(iri->fragment(), c.fragment);

  // The borrowed form sees the same components.
  auto borrowed = iri_parse_borrowed(c.text);
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_EQ(borrowed->positions(), iri->positions());
  EXPECT_EQ(borrowed->to_owned(), *iri);
}

constexpr auto kReg = HostKind::RegName;

INSTANTIATE_TEST_SUITE_P(
    Table, IriComponentsTest,
    testing::Values(
        Components{"s://h/a?b#c", "s", "h", nullopt, "h", nullopt, kReg, "/a", "b", "c"},
        Components{"urn:a:b", "urn", nullopt, nullopt, nullopt, nullopt, HostKind::None, "a:b",
                   nullopt, nullopt},
        Components{"s://u:p@h:80/x", "s", "u:p@h:80", "u:p", "h", "80", kReg, "/x", nullopt,
                   nullopt},
        Components{"s://h:/x", "s", "h:", nullopt, "h", "", kReg, "/x", nullopt, nullopt},
        Components{"s://@h/", "s", "@h", "", "h", nullopt, kReg, "/", nullopt, nullopt},
        Components{"s://[::1]/", "s", "[::1]", nullopt, "[::1]", nullopt, HostKind::Ipv6, "/",
                   nullopt, nullopt},
        Components{"s://[v7.q]/", "s", "[v7.q]", nullopt, "[v7.q]", nullopt,
                   HostKind::IpvFuture, "/", nullopt, nullopt},
        Components{"s://1.2.3.4/", "s", "1.2.3.4", nullopt, "1.2.3.4", nullopt, HostKind::Ipv4,
                   "/", nullopt, nullopt},
        Components{"s://256.1.1.1/", "s", "256.1.1.1", nullopt, "256.1.1.1", nullopt, kReg, "/",
                   nullopt, nullopt},
        Components{"s://01.2.3.4/", "s", "01.2.3.4", nullopt, "01.2.3.4", nullopt, kReg, "/",
                   nullopt, nullopt},
        Components{"s://1.2.3.4x/", "s", "1.2.3.4x", nullopt, "1.2.3.4x", nullopt, kReg, "/",
                   nullopt, nullopt},
        Components{"s://0.0.0.0:8080", "s", "0.0.0.0:8080", nullopt, "0.0.0.0", "8080",
                   HostKind::Ipv4, "", nullopt, nullopt},
        Components{"http://user@[2001:db8::7]:443/a/b?q=1#top", "http", "user@[2001:db8::7]:443",
                   "user", "[2001:db8::7]", "443", HostKind::Ipv6, "/a/b", "q=1", "top"},
        Components{"s://[::ffff:192.0.2.1]", "s", "[::ffff:192.0.2.1]", nullopt,
                   "[::ffff:192.0.2.1]", nullopt, HostKind::Ipv6, "", nullopt, nullopt},
        Components{"s://[1:2:3:4:5:6:7:8]", "s", "[1:2:3:4:5:6:7:8]", nullopt,
                   "[1:2:3:4:5:6:7:8]", nullopt, HostKind::Ipv6, "", nullopt, nullopt},
        Components{"s://a:b:c@h", "s", "a:b:c@h", "a:b:c", "h", nullopt, kReg, "", nullopt,
                   nullopt},
        Components{"s://", "s", "", nullopt, "", nullopt, kReg, "", nullopt, nullopt},
        Components{"s:", "s", nullopt, nullopt, nullopt, nullopt, HostKind::None, "", nullopt,
                   nullopt},
        Components{"s:?", "s", nullopt, nullopt, nullopt, nullopt, HostKind::None, "", "",
                   nullopt},
        Components{"s:#", "s", nullopt, nullopt, nullopt, nullopt, HostKind::None, "", nullopt,
                   ""},
        Components{"s:/x?a?b#c?d/e", "s", nullopt, nullopt, nullopt, nullopt, HostKind::None,
                   "/x", "a?b", "c?d/e"},
        Components{"S+1.-x:%41%4a/%7E", "S+1.-x", nullopt, nullopt, nullopt, nullopt,
                   HostKind::None, "%41%4a/%7E", nullopt, nullopt},
        Components{"http://例え.テスト/パス?é#ü", "http", "例え.テスト", nullopt, "例え.テスト",
                   nullopt, kReg, "/パス", "é", "ü"},
        Components{"s://h/a?\xEE\x80\x80", "s", "h", nullopt, "h", nullopt, kReg, "/a",
                   "\xEE\x80\x80", nullopt}));

// index is a byte offset into text and equals its length when the input ends too early: "abc"
// fails at 3.
struct Failure {
  std::string_view text;
  std::size_t index;
  IriParseErrorKind kind;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << test_support::printable(f.text); }

class IriFailureTest : public testing::TestWithParam<Failure> {};

TEST_P(IriFailureTest, FailsAtIndex) {
  const Failure& f = GetParam();
  auto iri = Iri::parse(f.text);
  ASSERT_FALSE(iri.has_value()) << f.text << " parsed as " << iri->debug_string();
  EXPECT_EQ(iri.error(), (IriParseError{f.index, f.kind})) << f.text << ": "
                                                           << iri.error().to_string();
  // The failure of the owned form carries the rejected text besides the error, so a caller can get
  // back what it passed in.
  auto owned = iri_parse_owned(std::string(f.text));
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().error, iri.error());
  EXPECT_EQ(owned.error().text, f.text);
}

constexpr auto kChar = IriParseErrorKind::UnexpectedCharacter;
constexpr auto kIpv6 = IriParseErrorKind::InvalidIpv6;

INSTANTIATE_TEST_SUITE_P(
    Table, IriFailureTest,
    testing::Values(Failure{"", 0, kChar}, Failure{"1s:x", 0, kChar}, Failure{"s//x", 1, kChar},
                    Failure{":x", 0, kChar}, Failure{"abc", 3, kChar},
                    Failure{"s://a b", 5, kChar}, Failure{"s://h/%4g", 8, kChar},
                    Failure{"s://h/%", 7, kChar}, Failure{"s://h/%4", 8, kChar},
                    Failure{"s://h/%g0", 7, kChar}, Failure{"s://[1:2]/", 5, kIpv6},
                    Failure{"s://[1:2:3:4:5:6:7:8:9]/", 5, kIpv6},
                    Failure{"s://[1::2::3]/", 5, kIpv6}, Failure{"s://[::1/", 8, kChar},
                    Failure{"s://[::1%25eth0]/", 8, kChar}, Failure{"s://[v.x]/", 6, kChar},
                    Failure{"s://[v7]/", 7, kChar}, Failure{"s://[v7.]/", 8, kChar},
                    Failure{"s://[x]/", 5, kChar}, Failure{"s://[::1]@h/", 9, kChar},
                    Failure{"s://h:8a/x", 8, kChar}, Failure{"s://a@b@c", 7, kChar},
                    Failure{"s://h/a b", 7, kChar}, Failure{"s:a#b#c", 5, kChar},
                    Failure{"s://h/\xEE\x80\x80", 6, kChar},
                    Failure{"s://h/#\xEE\x80\x80", 7, kChar}, Failure{"s:<x>", 2, kChar},
                    Failure{"s:\xC3", 2, kChar}, Failure{"s:\xC0\xAF", 2, kChar},
                    Failure{"s:\xED\xA0\x80", 2, kChar}, Failure{"s:\x7F", 2, kChar},
                    Failure{"s://h\\x", 5, kChar}, Failure{"s://h:8080:", 11, kChar}));

TEST(IriParseError, DisplayTexts) {
  EXPECT_EQ((IriParseError{5, kChar}).to_string(),
            "unexpected character or end of input at index 5");
  EXPECT_EQ(fmt_iri_parse_error(IriParseError{12, kIpv6}), "invalid IPv6 address at index 12");
}

TEST(Iri, KeepsTextByteForByte) {
  // Parsing normalizes neither case, percent escapes nor dot segments. The "/./../" here survives,
  // whereas resolve_iri would remove it from a reference's path.
  for (std::string_view text : {"HTTP://Example.COM/%7e/./../a", "s://H/%2F?%3D#%23"}) {
    auto iri = Iri::parse(text);
    ASSERT_TRUE(iri.has_value());
    EXPECT_EQ(iri->text(), text);
  }
}

TEST(Iri, KnownBuildsValidIri) {
  const Iri iri = Iri::known("http://www.w3.org/2001/XMLSchema#string");
  EXPECT_EQ(iri.fragment(), OptText("string"));
}

TEST(IriDeathTest, KnownAbortsOnInvalidText) {
  // The statement runs in a child process, whose stderr must match this regular expression. Index
  // 3 is the space after "not".
  EXPECT_DEATH((void)Iri::known("not an iri"),
               "Iri::known called with invalid IRI not an iri: unexpected character or end of "
               "input at index 3");
}

TEST(Iri, DebugForm) {
  // Optional parts print as Some(...) or None, while scheme and path print bare because an IRI has
  // both, even if the path is empty.
  EXPECT_EQ(Iri::known("s://u@h:1/p?q#f").debug_string(),
            "Iri { scheme: \"s\", authority: Some(Authority { userinfo: Some(\"u\"), host: "
            "\"h\", host_parsed: RegName(\"h\"), port: Some(\"1\") }), path: \"/p\", query: "
            "Some(\"q\"), fragment: Some(\"f\") }");
  EXPECT_EQ(Iri::known("urn:x").debug_string(),
            "Iri { scheme: \"urn\", authority: None, path: \"x\", query: None, fragment: None }");
}

TEST(Iri, ComparesAndHashesByText) {
  const Iri a = Iri::known("s:a");
  const Iri b = Iri::known("s:b");
  EXPECT_LT(a, b);
  EXPECT_EQ(a, Iri::known("s:a"));
  // The third element equals the first, so a size of 2 needs the hash of Iri to agree with its
  // equality.
  std::unordered_set<Iri> set{a, b, Iri::known("s:a")};
  EXPECT_EQ(set.size(), 2u);
}

// RFC 3986 section 5.4: every normal and abnormal example.
struct Resolution {
  std::string_view reference;
  std::string_view target;
};

void PrintTo(const Resolution& r, std::ostream* os) {
  *os << test_support::printable(r.reference);
}

class IriResolveTest : public testing::TestWithParam<Resolution> {};

TEST_P(IriResolveTest, ResolvesAgainstRfcBase) {
  // Merging drops "d;p", so relative paths start from "/b/c/". The base's "?q" survives only for a
  // reference without scheme, authority, path and query, such as "#s".
  const Iri base = Iri::known("http://a/b/c/d;p?q");
  auto target = resolve_iri(base, GetParam().reference);
  ASSERT_TRUE(target.has_value()) << GetParam().reference;
  EXPECT_EQ(target->text(), GetParam().target) << GetParam().reference;
}

// Surplus parent steps stop at the root: "../../../g" merges to "/b/c/../../../g", two steps empty
// the output, the third finds nothing to drop, and "/g" is left. Dots in a query or fragment stay,
// as in "g?y/../x". "http:g" takes nothing from the base, though the schemes match.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, IriResolveTest,
    testing::Values(
        Resolution{"g:h", "g:h"}, Resolution{"g", "http://a/b/c/g"},
        Resolution{"./g", "http://a/b/c/g"}, Resolution{"g/", "http://a/b/c/g/"},
        Resolution{"/g", "http://a/g"}, Resolution{"//g", "http://g"},
        Resolution{"?y", "http://a/b/c/d;p?y"}, Resolution{"g?y", "http://a/b/c/g?y"},
        Resolution{"#s", "http://a/b/c/d;p?q#s"}, Resolution{"g#s", "http://a/b/c/g#s"},
        Resolution{"g?y#s", "http://a/b/c/g?y#s"}, Resolution{";x", "http://a/b/c/;x"},
        Resolution{"g;x", "http://a/b/c/g;x"}, Resolution{"g;x?y#s", "http://a/b/c/g;x?y#s"},
        Resolution{"", "http://a/b/c/d;p?q"}, Resolution{".", "http://a/b/c/"},
        Resolution{"./", "http://a/b/c/"}, Resolution{"..", "http://a/b/"},
        Resolution{"../", "http://a/b/"}, Resolution{"../g", "http://a/b/g"},
        Resolution{"../..", "http://a/"}, Resolution{"../../", "http://a/"},
        Resolution{"../../g", "http://a/g"}, Resolution{"../../../g", "http://a/g"},
        Resolution{"../../../../g", "http://a/g"}, Resolution{"/./g", "http://a/g"},
        Resolution{"/../g", "http://a/g"}, Resolution{"g.", "http://a/b/c/g."},
        Resolution{".g", "http://a/b/c/.g"}, Resolution{"g..", "http://a/b/c/g.."},
        Resolution{"..g", "http://a/b/c/..g"}, Resolution{"./../g", "http://a/b/g"},
        Resolution{"./g/.", "http://a/b/c/g/"}, Resolution{"g/./h", "http://a/b/c/g/h"},
        Resolution{"g/../h", "http://a/b/c/h"}, Resolution{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        Resolution{"g;x=1/../y", "http://a/b/c/y"}, Resolution{"g?y/./x", "http://a/b/c/g?y/./x"},
        Resolution{"g?y/../x", "http://a/b/c/g?y/../x"},
        Resolution{"g#s/./x", "http://a/b/c/g#s/./x"},
        Resolution{"g#s/../x", "http://a/b/c/g#s/../x"}, Resolution{"http:g", "http:g"}));

TEST(IriResolve, EmptyBasePathAndNoAuthority) {
  // With an authority and an empty base path, merging puts a "/" before "g"; without it the host
  // would become "ag".
  EXPECT_EQ(resolve_iri(Iri::known("http://a"), "g")->text(), "http://a/g");
  EXPECT_EQ(resolve_iri(Iri::known("urn:x:y"), "#f")->text(), "urn:x:y#f");
  EXPECT_EQ(resolve_iri(Iri::known("s:a/b"), "c")->text(), "s:a/c");
  // Removing the dot segment leaves the path "//g". Written straight after "s:" it would make "g"
  // an authority, so "/." is put in front again.
  EXPECT_EQ(resolve_iri(Iri::known("s:a"), "/.//g")->text(), "s:/.//g");
}

TEST(IriResolve, InvalidTargetIsAnError) {
  auto target = resolve_iri(Iri::known("http://a/b"), "c d");
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().text, "http://a/c d");
  EXPECT_EQ(target.error().error, (IriParseError{10, kChar}));
}

}  // namespace
}  // namespace zinq::iri
