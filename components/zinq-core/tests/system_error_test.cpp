/*
 * Checks SystemError, the wrapper that holds any one of the library's error types together with a
 * category. A large table compares the category and the user-facing text of each case, and
 * separate tests compare the debug text, which quotes strings and names fields. Other tests check
 * that the held error can be taken out again by its type, that copies share it, and that types
 * defined outside the library can be wrapped too. The last test fixes the order of the category
 * names.
 */
#include <zinq/core/errors.hpp>

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zinq::core::system_error_test {
namespace {

// One row of the table. The variants are written directly in the rows, so building a row also
// tests the implicit conversion from a variant to SystemError.
struct DisplayCase {
  SystemError error;
  // Expected from the type of the held error, not from the wording of its text.
  ErrorCategory category;
  // A view is enough, because the rows use string literals that live as long as the program.
  std::string_view display;
};

// Uses the debug text, which names category and variant, so a failing row can be told apart even
// when two display texts are alike.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.error.debug_string(); }

class SystemErrorDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

// The text is available as a member and as a free function, and both must give exactly the held
// error's own text, without the category in front.
TEST_P(SystemErrorDisplayTest, DisplaysAsTheHeldError) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(c.error.category(), c.category);
  EXPECT_EQ(c.error.to_string(), c.display);
  EXPECT_EQ(system_error_display(c.error), c.display);
}

using SE = StorageError;
using NE = NetworkError;
using BE = BlobError;
using BrE = BranchError;
using GE = GspError;
using ShE = ShaclError;
using SecE = SecurityError;
using CsvE = Neo4jCsvError;
using QE = QueryErrorKind;
using CE = CustodyError;
using TE = TaskError;
using DE = DiscoveryError;
using WE = WalletStoreError;
using C = ErrorCategory;

// The category follows the error type and not the variant's name: NE::Branch counts as Network,
// while the variants of BranchError count as Branch. Likewise NotFound occurs in several types,
// each with its own category and wording. Rows with several values mostly use different ones, such
// as row 7 with 3 fields where 4 were expected, so that swapped arguments would change the text.
// The three bytes in the ambiguous header row are the UTF-8 form of a dash. A new variant needs a
// row here and, for the network and security errors, one in the debug tables below.
INSTANTIATE_TEST_SUITE_P(
    Categories, SystemErrorDisplayTest,
    ::testing::Values(
        DisplayCase{NameError::Empty{"branch"}, C::Validation, "branch name must not be empty"},
        DisplayCase{SE::Read{"r"}, C::Storage, "block store read error: r"},
        DisplayCase{SE::Write{"w"}, C::Storage, "block store write error: w"},
        DisplayCase{SE::CidMismatch{"aa", "bb"}, C::Storage, "CID mismatch: expected aa, got bb"},
        DisplayCase{SE::BlockNotFound{"c1"}, C::Storage, "block not found: c1"},
        DisplayCase{SE::Page{"p"}, C::Storage, "page error: p"},
        DisplayCase{NE::FetchTimeout{"c1", 500}, C::Network,
                    "fetch timed out for CID c1 after 500 ms"},
        DisplayCase{NE::FetchRetriesExhausted{"c1", 3, "reset"}, C::Network,
                    "fetch retries exhausted for CID c1 after 3 attempts: reset"},
        DisplayCase{NE::CidVerificationFailed{"e", "a"}, C::Network,
                    "CID verification failed: expected e, got a"},
        DisplayCase{NE::Endpoint{"x"}, C::Network, "endpoint error: x"},
        DisplayCase{NE::PeerConnection{"x"}, C::Network, "peer connection error: x"},
        DisplayCase{NE::Protocol{"x"}, C::Network, "protocol error: x"},
        DisplayCase{NE::Branch{"x"}, C::Network, "branch error: x"},
        DisplayCase{NE::Delegation{"x"}, C::Network, "delegation error: x"},
        DisplayCase{NE::PeerQuery{"x"}, C::Network, "peer query error: x"},
        DisplayCase{NE::PeerDiscovery{"x"}, C::Network, "peer discovery error: x"},
        DisplayCase{NE::ReplicationBackpressure{10, 16}, C::Network,
                    "replication backpressure: commit queue has 10/16 entries and is at "
                    "high-water mark"},
        DisplayCase{NE::FinalizeQueueBackpressure{8, 8}, C::Network,
                    "finalize queue backpressure: queue has 8/8 waiting entries and is full"},
        DisplayCase{BE::NotFound{"c"}, C::Blob, "blob not found: c"},
        DisplayCase{BE::Unauthorized{}, C::Blob, "unauthorized: missing or invalid API key"},
        DisplayCase{BE::InvalidCid{"d"}, C::Blob, "invalid CID: d"},
        DisplayCase{BE::StoreError{"d"}, C::Blob, "blob store error: d"},
        DisplayCase{BrE::NotFound{"dev"}, C::Branch, "branch not found: dev"},
        DisplayCase{BrE::AlreadyExists{"dev"}, C::Branch, "branch already exists: dev"},
        DisplayCase{BrE::CannotDeleteMain{}, C::Branch, "cannot delete the main branch"},
        DisplayCase{BrE::MergeConflict{"d"}, C::Branch, "merge conflict: d"},
        DisplayCase{BrE::NoHead{"dev"}, C::Branch, "branch has no head: dev"},
        DisplayCase{BrE::InvalidTransition{"Active", "Sealed"}, C::Branch,
                    "invalid branch state transition: Active -> Sealed"},
        DisplayCase{GE::MissingGraphIdentifier{}, C::Gsp,
                    "missing graph identifier: supply ?default or ?graph=<iri>"},
        DisplayCase{GE::AmbiguousGraphIdentifier{}, C::Gsp,
                    "ambiguous graph identifier: supply ?default or ?graph=<iri>, not both"},
        DisplayCase{GE::InvalidGraphIri{"i"}, C::Gsp, "invalid graph IRI: i"},
        DisplayCase{GE::InvalidGraphTarget{"d"}, C::Gsp, "invalid graph target: d"},
        DisplayCase{GE::GraphNotFound{"i"}, C::Gsp, "graph not found: i"},
        DisplayCase{GE::BranchNotFound{"b"}, C::Gsp, "branch not found: b"},
        DisplayCase{GE::MissingRequiredHeader{"h"}, C::Gsp, "missing required header: h"},
        DisplayCase{GE::RdfParseError{"d"}, C::Gsp, "RDF parse error: d"},
        DisplayCase{GE::UnsupportedMediaType{"t/x"}, C::Gsp, "unsupported media type: t/x"},
        DisplayCase{ShE::MissingProperty{"s", "p"}, C::Shacl,
                    "shape s: missing required property p"},
        DisplayCase{ShE::InvalidPropertyValue{"s", "p", "e", "f"}, C::Shacl,
                    "shape s: property p expected e, found f"},
        DisplayCase{ShE::InvalidIri{"i"}, C::Shacl, "invalid IRI: i"},
        DisplayCase{ShE::ShapeNotFound{"s"}, C::Shacl, "shape not found: s"},
        DisplayCase{ShE::MalformedList{"n", "d"}, C::Shacl, "malformed RDF list at node n: d"},
        DisplayCase{ShE::UnknownNodeKind{"v"}, C::Shacl, "unknown sh:nodeKind value: v"},
        DisplayCase{ShE::UnknownSeverity{"v"}, C::Shacl, "unknown sh:severity value: v"},
        DisplayCase{SecE::Encryption{"x"}, C::Security, "encryption error: x"},
        DisplayCase{SecE::Decryption{"x"}, C::Security, "decryption error: x"},
        DisplayCase{SecE::InvalidDid{"x"}, C::Security, "invalid DID: x"},
        DisplayCase{SecE::InvalidNodeId{"x"}, C::Security, "invalid node ID: x"},
        DisplayCase{SecE::InvalidWorkspaceId{"x"}, C::Security, "invalid workspace ID: x"},
        DisplayCase{SecE::SignatureVerification{"x"}, C::Security,
                    "signature verification failed: x"},
        DisplayCase{SecE::KeyDerivation{"x"}, C::Security, "key derivation error: x"},
        DisplayCase{SecE::InvalidMembershipTransition{"Reader", "Owner"}, C::Security,
                    "invalid membership transition from Reader to Owner"},
        DisplayCase{SecE::MemberNotFound{"x"}, C::Security, "member not found: x"},
        DisplayCase{SecE::Bootstrap{"x"}, C::Security, "bootstrap error: x"},
        DisplayCase{SecE::KeyExchange{"x"}, C::Security, "key exchange error: x"},
        DisplayCase{SecE::WorkspaceNotFound{"x"}, C::Security, "workspace not found: x"},
        DisplayCase{SecE::NoActiveWorkspace{}, C::Security, "no active workspace"},
        DisplayCase{SecE::IdentityNotInitialized{}, C::Security, "identity not initialized"},
        DisplayCase{SecE::InvalidWorkspaceRef{"x"}, C::Security, "invalid workspace ref: x"},
        DisplayCase{SecE::DuplicateWorkspaceName{"x"}, C::Security,
                    "workspace name already exists: x"},
        DisplayCase{SecE::InvalidMnemonic{"x"}, C::Security, "invalid mnemonic: x"},
        DisplayCase{SecE::IdentityAlreadyExists{}, C::Security, "identity already exists"},
        DisplayCase{SecE::AuthorizationDenied{"delete", "Admin"}, C::Security,
                    "authorization denied: delete requires role Admin"},
        DisplayCase{CsvE::EmptyHeader{}, C::Neo4jCsv, "Neo4j CSV: empty or missing header"},
        DisplayCase{CsvE::AmbiguousHeader{}, C::Neo4jCsv,
                    "Neo4j CSV: ambiguous header \xE2\x80\x94 contains both :ID and :START_ID"},
        DisplayCase{CsvE::MissingColumn{":ID"}, C::Neo4jCsv,
                    "Neo4j CSV: missing required column: :ID"},
        DisplayCase{CsvE::DuplicateColumn{"name"}, C::Neo4jCsv,
                    "Neo4j CSV: duplicate column: name"},
        DisplayCase{CsvE::FieldCountMismatch{7, 3, 4}, C::Neo4jCsv,
                    "Neo4j CSV: row 7 has 3 fields, expected 4"},
        DisplayCase{CsvE::UnrecognizedFileType{}, C::Neo4jCsv,
                    "Neo4j CSV: header is neither a node file (:ID) nor a relationship file "
                    "(:START_ID + :END_ID + :TYPE)"},
        DisplayCase{QE::Parse{"x"}, C::Sparql, "parse error: x"},
        DisplayCase{QE::Execution{"x"}, C::Sparql, "execution error: x"},
        DisplayCase{QE::Cancelled{}, C::Sparql, "query cancelled"},
        DisplayCase{CE::ActorStopped{"x"}, C::Custody, "zivurerav actor stopped: x"},
        DisplayCase{CE::Read{"x"}, C::Custody, "custody read error: x"},
        DisplayCase{CE::Write{"x"}, C::Custody, "custody write error: x"},
        DisplayCase{CE::BlockNotFound{"x"}, C::Custody, "custody block not found: x"},
        DisplayCase{CE::StoreOpen{"x"}, C::Custody, "custody store open failed: x"},
        DisplayCase{CE::PolicyValidation{"x"}, C::Custody, "invalid custody policy: x"},
        DisplayCase{TE::QueueFull{64, 64}, C::Task, "task admission queue is full (64/64)"},
        DisplayCase{TE::PerClientLimitExceeded{4, 4, "u1"}, C::Task,
                    "per-client task limit exceeded (4/4) for client u1"},
        DisplayCase{TE::NodeShuttingDown{}, C::Task,
                    "node is shutting down, task admission refused"},
        DisplayCase{TE::NotFound{"42"}, C::Task, "task not found: 42"},
        DisplayCase{TE::InvalidTransition{"Done", "Running"}, C::Task,
                    "invalid task transition from Done to Running"},
        DisplayCase{DE::StoreOpen{"x"}, C::Discovery, "discovery store open failed: x"},
        DisplayCase{DE::StoreTransaction{"x"}, C::Discovery,
                    "discovery store transaction failed: x"},
        DisplayCase{DE::Codec{"x"}, C::Discovery, "discovery store codec error: x"},
        DisplayCase{DE::NativeMdns{"x"}, C::Discovery, "native mDNS error: x"},
        DisplayCase{WE::Io{"denied"}, C::WalletStore, "wallet store I/O: denied"},
        DisplayCase{WE::Format{"x"}, C::WalletStore, "wallet store format: x"},
        DisplayCase{WE::Encryption{"x"}, C::WalletStore, "wallet store encryption: x"},
        DisplayCase{WE::NotFound{"q"}, C::WalletStore, "wallet not found: q"},
        DisplayCase{WE::Duplicate{"urn:x"}, C::WalletStore, "wallet already exists: urn:x"},
        // Texts are written as they are, without quoting or escaping.
        DisplayCase{SE::Read{"a \"b\"\n{}"}, C::Storage, "block store read error: a \"b\"\n{}"}));

// Wrapping must not change a name error: its text, its type and its value all come back as they
// went in.
TEST(SystemError, ValidationDisplaysLikeTheNameError) {
  const NameError name = NameError::Empty{"branch"};
  const SystemError error = name;
  EXPECT_EQ(error.to_string(), name.to_string());
  // Stops on null, because the next check reads through the pointer.
  ASSERT_NE(error.get_if<NameError>(), nullptr);
  EXPECT_EQ(*error.get_if<NameError>(), name);
  // Asking for a type that is not held gives null, so get_if can be used as a test without calling
  // holds first.
  EXPECT_EQ(error.get_if<StorageError>(), nullptr);
}

// An error type of a component above this library, joining a category it does not define.
struct OuterFsError {
  // The wrapper takes its category from this constant in the type. Here it is one that the library
  // names without defining an error type for it in the cases above.
  static constexpr ErrorCategory kCategory = ErrorCategory::Fs;
  std::string path;
  // Supplies the display text. The type has no debug text of its own, so this one is also used
  // inside the debug form, as the test below shows.
  std::string to_string() const { return "cannot read " + path; }
};

// Another type claiming the same category must not be mistaken for the first.
struct OtherFsError {
  // Equal to the constant of OuterFsError on purpose, so that the category alone cannot tell the
  // two types apart.
  static constexpr ErrorCategory kCategory = ErrorCategory::Fs;
  std::string to_string() const { return "other"; }
};

// An outside type needs no registration: the category constant and to_string are enough to wrap
// it, display it and get it back with its fields.
TEST(SystemError, HoldsErrorsDefinedAbove) {
  const SystemError error = OuterFsError{"/x"};
  EXPECT_EQ(error.category(), ErrorCategory::Fs);
  EXPECT_EQ(error.to_string(), "cannot read /x");
  ASSERT_TRUE(error.holds<OuterFsError>());
  EXPECT_EQ(error.get_if<OuterFsError>()->path, "/x");
  // The category matches but the type does not. If holds compared categories, get_if could hand
  // out an OuterFsError as an OtherFsError.
  EXPECT_FALSE(error.holds<OtherFsError>());
  // The debug form puts the category name around the held error's text, here the plain display
  // text, without quotes.
  EXPECT_EQ(error.debug_string(), "Fs(cannot read /x)");
}

// Three objects refer to one error: the first is built, the second copied from it, and the third
// made by moving the first.
TEST(SystemError, CopiesShareThePayloadAndSurviveMoves) {
  SystemError a = TaskError::QueueFull{1, 2};
  const SystemError b = a;
  SystemError c = std::move(a);
  EXPECT_EQ(b.to_string(), c.to_string());
  // A moved-from SystemError still shows its error, so a move must leave the source usable and not
  // empty.
  EXPECT_EQ(a.to_string(), "task admission queue is full (1/2)");  // NOLINT: moved-from on purpose
  // Compares addresses and not values: equal pointers prove that the copy and the moved object
  // hold the same payload, so changing it through one would show in the other.
  EXPECT_EQ(b.get_if<TaskError>(), c.get_if<TaskError>());
}

// Shows three shapes: a variant with one named field, a variant without fields, which is just its
// name, and one that mixes a quoted string with a bare number. Each stands inside the category
// name.
TEST(SystemError, DebugForm) {
  EXPECT_EQ(SystemError(NameError::Empty{"branch"}).debug_string(),
            "Validation(Empty { kind: \"branch\" })");
  EXPECT_EQ(SystemError(QueryErrorKind::Cancelled{}).debug_string(), "Sparql(Cancelled)");
  EXPECT_EQ(SystemError(NetworkError::FetchTimeout{"c", 5}).debug_string(),
            "Network(FetchTimeout { cid: \"c\", timeout_ms: 5 })");
}

// The network error's text variants show their text in parentheses, the others their fields.
TEST(NetworkError, DebugFormOfEveryVariant) {
  // The "say \"no\"" row matters because debug text escapes quotes inside a string, whereas the
  // display text tested above leaves them as they are. Raw string literals keep the expected
  // escapes readable.
  const std::pair<NE, std::string_view> cases[] = {
      {NE::FetchTimeout{"c1", 500}, R"(FetchTimeout { cid: "c1", timeout_ms: 500 })"},
      {NE::FetchRetriesExhausted{"c1", 3, "reset"},
       R"(FetchRetriesExhausted { cid: "c1", retries: 3, reason: "reset" })"},
      {NE::CidVerificationFailed{"e", "a"}, R"(CidVerificationFailed { expected: "e", actual: "a" })"},
      {NE::Endpoint{"x"}, R"(Endpoint("x"))"},
      {NE::PeerConnection{"say \"no\""}, R"(PeerConnection("say \"no\""))"},
      {NE::Protocol{"x"}, R"(Protocol("x"))"},
      {NE::Branch{"x"}, R"(Branch("x"))"},
      {NE::Delegation{"x"}, R"(Delegation("x"))"},
      {NE::PeerQuery{"x"}, R"(PeerQuery("x"))"},
      {NE::PeerDiscovery{"x"}, R"(PeerDiscovery("x"))"},
      {NE::ReplicationBackpressure{10, 16}, "ReplicationBackpressure { depth: 10, max: 16 }"},
      {NE::FinalizeQueueBackpressure{8, 8}, "FinalizeQueueBackpressure { depth: 8, max: 8 }"},
  };
  // Calls debug_string on the network error itself, so the results have no category around them.
  for (const auto& [error, shown] : cases) EXPECT_EQ(error.debug_string(), shown);
  // The wrapped form adds only the category name and one pair of parentheses, so the inner text
  // needs no second escaping.
  EXPECT_EQ(SystemError(NE::Protocol{"x"}).debug_string(), R"(Network(Protocol("x")))");
}

// A one-field variant shows as its name with the quoted text in parentheses, the two
// two-field variants with their named fields, the unit variants as the bare name.
TEST(SecurityError, DebugFormOfEveryVariant) {
  // The membership and authorization variants hold two strings each, so their field names are
  // shown to tell which is which. In display text the same values are worked into a sentence
  // instead.
  const std::pair<SecE, std::string_view> cases[] = {
      {SecE::Encryption{"aead::Error"}, R"(Encryption("aead::Error"))"},
      {SecE::Decryption{"say \"no\""}, R"(Decryption("say \"no\""))"},
      {SecE::InvalidDid{"x"}, R"(InvalidDid("x"))"},
      {SecE::InvalidNodeId{"x"}, R"(InvalidNodeId("x"))"},
      {SecE::InvalidWorkspaceId{"x"}, R"(InvalidWorkspaceId("x"))"},
      {SecE::SignatureVerification{"x"}, R"(SignatureVerification("x"))"},
      {SecE::KeyDerivation{"x"}, R"(KeyDerivation("x"))"},
      {SecE::InvalidMembershipTransition{"Reader", "Owner"},
       R"(InvalidMembershipTransition { from: "Reader", to: "Owner" })"},
      {SecE::MemberNotFound{"x"}, R"(MemberNotFound("x"))"},
      {SecE::Bootstrap{"x"}, R"(Bootstrap("x"))"},
      {SecE::KeyExchange{"x"}, R"(KeyExchange("x"))"},
      {SecE::WorkspaceNotFound{"x"}, R"(WorkspaceNotFound("x"))"},
      {SecE::NoActiveWorkspace{}, "NoActiveWorkspace"},
      {SecE::IdentityNotInitialized{}, "IdentityNotInitialized"},
      {SecE::InvalidWorkspaceRef{"x"}, R"(InvalidWorkspaceRef("x"))"},
      {SecE::DuplicateWorkspaceName{"x"}, R"(DuplicateWorkspaceName("x"))"},
      {SecE::InvalidMnemonic{"x"}, R"(InvalidMnemonic("x"))"},
      {SecE::IdentityAlreadyExists{}, "IdentityAlreadyExists"},
      {SecE::AuthorizationDenied{"delete", "Admin"},
       R"(AuthorizationDenied { action: "delete", role: "Admin" })"},
  };
  // As for the network error, this is the bare form; the wrapped one is checked once below.
  for (const auto& [error, shown] : cases) EXPECT_EQ(error.debug_string(), shown);
  // The colons in the text are kept as they are, and the category name goes around the whole
  // variant.
  EXPECT_EQ(SystemError(SecE::Encryption{"aead::Error"}).debug_string(),
            R"(Security(Encryption("aead::Error")))");
}

// Lets functions return a specific error directly where the result type names SystemError, without
// spelling out the wrapper.
TEST(SystemError, WorksAsTheErrorOfExpected) {
  auto fails = []() -> std::expected<int, SystemError> {
    // The unexpected value holds a StoreOpen, and the expected converts it to SystemError on
    // return. This works only while the conversion from a variant stays available.
    return std::unexpected(CustodyError::StoreOpen{"x"});
  };
  EXPECT_EQ(fails().error().to_string(), "custody store open failed: x");
}

// Ties each category's number to its name: 0 is "Validation", 3 is "Network" and 12 is "Fs".
// Moving an enumerator without moving its name here makes the test fail.
TEST(ErrorCategory, NamesInOrder) {
  constexpr std::string_view kNames[] = {
      "Validation", "Storage", "Parse",   "Network", "Blob",     "Branch",
      "Gsp",        "Shacl",   "Security", "Neo4jCsv", "Sparql", "Custody",
      "Fs",         "Identity", "Task",   "Discovery", "WalletStore"};
  // Breaks the build when a category is added or removed without updating the list, and also keeps
  // the loop below from reading past its end.
  static_assert(std::size(kNames) == kErrorCategoryCount);
  for (int i = 0; i < kErrorCategoryCount; ++i) {
    // Turns the loop number straight into a category, so the enumerators must run from 0 upwards
    // without gaps.
    EXPECT_EQ(error_category_name(static_cast<ErrorCategory>(i)), kNames[i]);
  }
}

}  // namespace
}  // namespace zinq::core::system_error_test
