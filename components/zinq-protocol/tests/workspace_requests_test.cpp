// The workspace request as the node reads it and the client writes it. The golden table
// (tests/data/workspace_request_vectors.tsv, made by the cbor2 script beside it) gives each
// input's record as the writer must write it back, or its exact message; the writer's bytes
// for every operation equal cbor2's; random operations survive the round trip, random damage
// to their bytes fails only with the reader's own message forms, and hostile inputs are
// refused without allocating ahead of the bytes received.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "counting_heap.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol {
namespace {

using namespace test;
using Op = WorkspaceOperation;

const std::filesystem::path kData = ZINQ_TEST_DATA_DIR;
// kW and kWallet carry the same UUID and differ only in the kind part of the URN, so the mount
// instances below show that the kind survives writing and reading. kW is 55 bytes long, a length
// that RenameIsWrittenByteForByte spells out in its bytes.
constexpr const char* kW = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
constexpr const char* kWallet = "urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
constexpr const char* kBranch = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48";
constexpr const char* kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// A file that cannot be opened gives an empty string, not an error. load_vectors then returns no
// rows, which is why the golden test first asserts that the list is not empty.
std::string slurp(const std::filesystem::path& path) {
  std::stringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// Takes the digits in pairs: "a10f" becomes a1, 0f. An odd last digit is dropped, and std::stoi
// throws when a pair does not begin with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A semantic error is compared by its bare text. The other kinds keep the wrapper that to_string
// gives them, which is how expected texts such as "Io(failed to fill whole buffer)" come about.
std::string message(const RecordError& e) {
  return e.kind == RecordError::Kind::Semantic ? e.message : e.to_string();
}

// One row of the table. Its columns are the name, the input in hex and a verdict, followed by the
// canonical hex and the JSON text for "ok", or by the error text for another verdict.
struct Vector {
  std::string name;
  std::vector<std::uint8_t> input;
  bool ok = false;
  std::string canonical_hex;  // when ok
  std::string json;           // when ok
  std::string error;          // when not
};

std::vector<Vector> load_vectors() {
  std::vector<Vector> out;
  std::istringstream lines(slurp(kData / "workspace_request_vectors.tsv"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Splits at tabs with no quoting, so no column may itself contain a tab. What follows the last
    // tab is added after the loop, which keeps an empty last column.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    cols.push_back(line.substr(start));
    Vector v;
    // at() makes a short row throw instead of reading past the columns. An "ok" row needs five
    // columns and a refused one four; a blank line in the file would already throw at the input
    // column.
    v.name = cols.at(0);
    v.input = from_hex(cols.at(1));
    v.ok = cols.at(2) == "ok";
    if (v.ok) {
      v.canonical_hex = cols.at(3);
      v.json = cols.at(4);
    } else {
      v.error = cols.at(3);
    }
    out.push_back(std::move(v));
  }
  return out;
}

TEST(WorkspaceRequests, GoldenVectorsDecodeToTheirRecordOrMessage) {
  const auto vectors = load_vectors();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    auto got = decode_workspace_request(v.input);
    if (v.ok) {
      ASSERT_TRUE(got) << v.name << ": " << message(got.error());
      // The input need not be in canonical form, so the written bytes are compared with the
      // canonical column and not with the input. The JSON text is not checked; it only helps to
      // read a failure.
      EXPECT_EQ(to_hex(encode_workspace_request(*got)), v.canonical_hex) << v.name << " " << v.json;
      // Reading the canonical bytes must give the same record as the original input did. Without
      // this, a field lost in writing would show only if the table's bytes held it.
      auto again = decode_workspace_request(from_hex(v.canonical_hex));
      ASSERT_TRUE(again) << v.name;
      EXPECT_EQ(*again, *got) << v.name;
    } else {
      ASSERT_FALSE(got) << v.name << ": decoded " << workspace_request_text(*got);
      EXPECT_EQ(message(got.error()), v.error) << v.name;
    }
  }
}

TEST(WorkspaceRequests, GoldenVectorsAreWhatTheirScriptMakes) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // Compares the whole text, so changing either the script or the table alone fails here. Where
  // cbor2 is not installed the test is skipped, and such a change is not noticed.
  EXPECT_EQ(run_python(slurp(kData / "make_workspace_request_vectors.py"), ""),
            slurp(kData / "workspace_request_vectors.tsv"));
}

core::WorkspaceId ws(std::string_view text) { return core::parse_workspace_id(text).value(); }
// Returns the optional that the operations' branch field takes. The text may be a name such as
// "dev" or a branch URN such as kBranch, and it must parse, since value() has no error path here.
std::optional<core::BranchRef> branch(std::string_view text) {
  return core::parse_branch_ref(text).value();
}
NamespaceEntry entry(std::optional<NamespaceSource> source = std::nullopt) {
  NamespaceEntry e;
  e.prefix = "ex";
  e.namespace_iri = "http://example.org/";
  e.source = source;
  return e;
}

// One instance per operation (with and without its optional fields), named as the vectors'
// write_* rows.
std::vector<std::pair<std::string, WorkspaceRequest>> written_instances() {
  // Each name below must also be an "ok" row of the golden table, or
  // EveryOperationIsWrittenAsCbor2WritesItsMap stops at it. A new operation therefore needs an
  // instance here and a row there.
  const auto w = ws(kW);
  const auto wallet = ws(kWallet);
  WorkspaceFilter mine;
  mine.caller_did = kDid;
  mine.scope = WorkspaceFilterScope::Mine;
  mine.kinds = {WorkspaceKind::Wallet, WorkspaceKind::HostRoot};
  const std::vector<std::pair<std::string, Op>> ops = {
      {"write_list", {Op::List{}}},
      {"write_list_kinds", {Op::List{mine}}},
      {"write_info", {Op::Info{w}}},
      {"write_create", {Op::Create{"n", WorkspaceKind::Workspace, std::nullopt}}},
      {"write_create_caller", {Op::Create{"n", WorkspaceKind::Wallet, kDid}}},
      {"write_delete", {Op::Delete{w}}},
      {"write_invite", {Op::Invite{w, kDid, "Reader"}}},
      {"write_members", {Op::Members{w}}},
      {"write_accept", {Op::AcceptInvite{w}}},
      {"write_decline", {Op::DeclineInvite{w}}},
      {"write_suspend", {Op::Suspend{w, kDid}}},
      {"write_reactivate", {Op::Reactivate{w, kDid}}},
      {"write_revoke", {Op::Revoke{w, kDid}}},
      {"write_rotate", {Op::RotateKey{w}}},
      {"write_owner", {Op::Owner{w}}},
      {"write_rename", {Op::Rename{w, "Research notes"}}},
      {"write_retention_always", {Op::SetRetention{w, {RetentionPolicy::AlwaysLoaded{}}}}},
      {"write_retention_on_demand", {Op::SetRetention{w, {RetentionPolicy::OnDemand{600}}}}},
      {"write_load", {Op::Load{w}}},
      {"write_unload", {Op::Unload{w}}},
      {"write_hosts", {Op::Hosts{w}}},
      {"write_mount", {Op::Mount{wallet, w}}},
      {"write_unmount", {Op::Unmount{wallet, w}}},
      {"write_list_mounts", {Op::ListMounts{w}}},
      {"write_tree", {Op::Tree{w}}},
      {"write_list_namespaces", {Op::ListNamespaces{w, std::nullopt}}},
      {"write_list_namespaces_branch", {Op::ListNamespaces{w, branch("main")}}},
      {"write_set_namespace", {Op::SetNamespace{w, std::nullopt, entry()}}},
      {"write_set_namespace_branch",
       {Op::SetNamespace{w, branch(kBranch), entry(NamespaceSource::AutoDetected)}}},
      {"write_delete_namespace", {Op::DeleteNamespace{w, std::nullopt, "ex"}}},
      {"write_delete_namespace_branch", {Op::DeleteNamespace{w, branch("dev"), "ex"}}},
      {"write_scan_namespaces", {Op::ScanNamespaces{w, std::nullopt}}},
      {"write_scan_namespaces_branch", {Op::ScanNamespaces{w, branch("dev")}}},
      {"write_apply_namespaces", {Op::ApplyNamespaces{w, std::nullopt, {entry()}}}},
      {"write_apply_namespaces_branch", {Op::ApplyNamespaces{w, branch("dev"), {}}}},
      {"write_namespace_stats", {Op::NamespaceStats{w, std::nullopt}}},
      {"write_namespace_stats_branch", {Op::NamespaceStats{w, branch(kBranch)}}},
      {"write_list_shapes", {Op::ListShapes{w, std::nullopt}}},
      {"write_list_shapes_branch", {Op::ListShapes{w, branch("dev")}}},
      {"write_get_shape", {Op::GetShape{w, std::nullopt, "urn:s"}}},
      {"write_get_shape_branch", {Op::GetShape{w, branch("dev"), "urn:s"}}},
      {"write_list_ontologies", {Op::ListOntologies{w, std::nullopt}}},
      {"write_list_ontologies_branch", {Op::ListOntologies{w, branch("dev")}}},
      {"write_get_ontology", {Op::GetOntology{w, std::nullopt, "urn:g"}}},
      {"write_get_ontology_branch", {Op::GetOntology{w, branch("dev"), "urn:g"}}},
  };
  std::vector<std::pair<std::string, WorkspaceRequest>> out;
  for (const auto& [name, op] : ops) {
    WorkspaceRequest r;
    r.operation = op;
    // One request carries a session token and the others leave it out, so both shapes of the outer
    // request map are compared with the table.
    if (name == "write_info") r.session_token = "tok";
    out.emplace_back(name, std::move(r));
  }
  return out;
}

TEST(WorkspaceRequests, EveryOperationIsWrittenAsCbor2WritesItsMap) {
  std::map<std::string, std::string> canonical;
  for (const auto& v : load_vectors()) {
    // Refused rows are left out, so an instance whose name belongs to a refused row fails the
    // contains check below instead of being compared with empty hex.
    if (v.ok) canonical[v.name] = v.canonical_hex;
  }
  const auto instances = written_instances();
  // Collects the variant index of each instance. Several instances of one operation, such as
  // write_list and write_list_kinds, add one index between them, so the size at the end counts
  // distinct operations.
  std::set<std::size_t> variants;
  std::string ours;
  for (const auto& [name, request] : instances) {
    variants.insert(request.operation.value.index());
    // Must come before canonical[name], because operator[] would insert an empty string for an
    // unknown name and the failure would look like wrong bytes.
    ASSERT_TRUE(canonical.contains(name)) << name;
    const auto bytes = encode_workspace_request(request);
    EXPECT_EQ(to_hex(bytes), canonical[name]) << name;
    auto back = decode_workspace_request(bytes);
    ASSERT_TRUE(back) << name << ": " << message(back.error());
    EXPECT_EQ(*back, request) << name;
    ours += name + " " + to_hex(bytes) + "\n";
  }
  // Ties the instance list to the variant: an alternative added to the operation without an
  // instance above makes the two counts differ.
  EXPECT_EQ(variants.size(), std::variant_size_v<decltype(Op{}.value)>);
  // The skip comes after the comparison with the stored table, so without cbor2 the writer has
  // still been checked against the golden bytes; only the live check by the script is left out.
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The script runs as text, so its flag is put into sys.argv by a line placed before it. In that
  // mode it is handed one "name hex" line per instance and must answer "ok name" for each, in the
  // same order.
  const std::string script =
      "import sys\nsys.argv.append('--check')\n" + slurp(kData / "make_workspace_request_vectors.py");
  std::string expected;
  for (const auto& [name, request] : instances) expected += "ok " + name + "\n";
  EXPECT_EQ(run_python(script, ours), expected);
}

TEST(WorkspaceRequests, RenameIsWrittenByteForByte) {
  const std::string name = "Research notes";
  // Written out by hand, apart from any CBOR helper. a1 is a map of one pair and 66 a text of 6
  // bytes; a2 is a map of two pairs and 6c a text of 12 bytes.
  std::vector<std::uint8_t> want = {0xa1, 0x66};
  auto append = [&](std::string_view s) { want.insert(want.end(), s.begin(), s.end()); };
  append("Rename");
  want.insert(want.end(), {0xa2, 0x6c});
  append("workspace_id");
  // A text longer than 23 bytes does not fit the one-byte head: 78 says that one length byte
  // follows, and 37 is 55, the length of kW.
  want.insert(want.end(), {0x78, 0x37});
  append(kW);
  want.push_back(0x68);
  append("new_name");
  // The name has 14 bytes, so its head is 0x60 + 14 = 0x6e. This form holds up to 23 bytes; a
  // longer name here would need the 78 form.
  want.push_back(static_cast<std::uint8_t>(0x60 + name.size()));
  append(name);
  EXPECT_EQ(to_hex(encode_workspace_operation({Op::Rename{ws(kW), name}})), to_hex(want));
}

TEST(WorkspaceRequests, TheOperationDecodesAloneAndLeavesTheReaderAfterIt) {
  auto bytes = encode_workspace_operation({Op::Load{ws(kW)}});
  const std::size_t one = bytes.size();
  // 07 is a complete CBOR integer that does not belong to the operation. The decoder must neither
  // consume it nor refuse it as trailing data, so the reader has to stand at the old size
  // afterwards.
  bytes.push_back(0x07);
  CborReader reader(bytes);
  auto op = decode_workspace_operation(reader);
  ASSERT_TRUE(op) << message(op.error());
  EXPECT_EQ(reader.position(), one);
  EXPECT_EQ(*op, (Op{Op::Load{ws(kW)}}));
  // A bare name is refused alone too, not taken as an input that ended early.
  EXPECT_EQ(message(decode_workspace_operation(text("Tree").bytes).error()),
            "invalid type: unit variant, expected struct variant WorkspaceOperation::Tree");
  // The session token never reaches the log text.
  WorkspaceRequest r;
  r.operation = {Op::Info{ws(kW)}};
  r.session_token = "secret-token";
  EXPECT_EQ(workspace_request_text(r).find("secret-token"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Model: random operations, and random damage to their bytes.

class RandomOps {
 public:
  // A fixed seed with plain remainders gives the same requests on each platform, as the standard
  // fixes the output of mt19937 but not that of its distributions. The operations are built with
  // braces, which draw their arguments from left to right; function arguments would have no fixed
  // order.
  explicit RandomOps(std::uint32_t seed) : rng_(seed) {}

  WorkspaceRequest request() {
    WorkspaceRequest r;
    // Half the requests take version 1 and the rest any 32-bit value, so reading back must keep a
    // version it does not know.
    r.version = coin() ? 1 : static_cast<std::uint32_t>(rng_());
    r.operation = operation();
    if (coin()) r.session_token = text();
    return r;
  }

 private:
  bool coin() { return rng_() & 1; }
  std::string text() {
    // The lengths reach different CBOR heads: 0 to 14 bytes fit the one-byte head, while 300 needs
    // a two-byte length. The words also go into DID, prefix and IRI fields, so the round trip
    // requires that an empty or non-IRI text there is accepted.
    static const std::vector<std::string> words = {"", "n", "Research notes", "did:key:alice",
                                                   "\xc3\xa9t\xc3\xa9", std::string(300, 'x')};
    return words[rng_() % words.size()];
  }
  core::WorkspaceId id() {
    static const core::WorkspaceKind kinds[] = {
        core::WorkspaceKind::Workspace, core::WorkspaceKind::Wallet, core::WorkspaceKind::HostRoot,
        core::WorkspaceKind::System, core::WorkspaceKind::Derived};
    core::Uuid uuid{};
    // Raw random bytes, with no UUID version or variant bits set, so an id must be read back
    // without insisting on them.
    for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(rng_());
    return core::WorkspaceId::of(kinds[rng_() % 5], uuid);
  }
  std::optional<core::BranchRef> branch_ref() {
    // Covers the three states of the field with equal odds: absent, a branch name (here with a
    // slash), and a branch id.
    switch (rng_() % 3) {
      case 0:
        return std::nullopt;
      case 1:
        return branch("feature/login");
      default: {
        core::Uuid uuid{};
        for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(rng_());
        return core::BranchRef(core::BranchId::of(uuid));
      }
    }
  }
  NamespaceEntry ns_entry() {
    NamespaceEntry e;
    e.prefix = text();
    e.namespace_iri = text();
    if (coin()) e.source = static_cast<NamespaceSource>(rng_() % 3);
    return e;
  }
  RetentionPolicy policy() {
    if (coin()) return {RetentionPolicy::AlwaysLoaded{}};
    // ~0 is 2^64 - 1, the largest value of the field, which takes CBOR's eight-byte integer form;
    // the other draws stay below 1000.
    return {RetentionPolicy::OnDemand{coin() ? rng_() % 1000 : ~std::uint64_t{0}}};
  }
  Op operation() {
    // Cases 0 to 30 and the default make 32 equally likely operations. A new one needs its own
    // case and a larger modulus, and nothing here fails if it is forgotten.
    switch (rng_() % 32) {
      case 0: {
        WorkspaceFilter f;
        f.caller_did = text();
        f.scope = coin() ? WorkspaceFilterScope::All : WorkspaceFilterScope::Mine;
        if (coin()) f.kinds = {static_cast<WorkspaceKind>(rng_() % 5)};
        return {Op::List{f}};
      }
      case 1: return {Op::Info{id()}};
      case 2: {
        std::optional<std::string> caller;
        if (coin()) caller = text();
        return {Op::Create{text(), static_cast<WorkspaceKind>(rng_() % 5), caller}};
      }
      case 3: return {Op::Delete{id()}};
      case 4: return {Op::Invite{id(), text(), text()}};
      case 5: return {Op::Members{id()}};
      case 6: return {Op::AcceptInvite{id()}};
      case 7: return {Op::DeclineInvite{id()}};
      case 8: return {Op::Suspend{id(), text()}};
      case 9: return {Op::Reactivate{id(), text()}};
      case 10: return {Op::Revoke{id(), text()}};
      case 11: return {Op::RotateKey{id()}};
      case 12: return {Op::Owner{id()}};
      case 13: return {Op::Rename{id(), text()}};
      case 14: return {Op::SetRetention{id(), policy()}};
      case 15: return {Op::Load{id()}};
      case 16: return {Op::Unload{id()}};
      case 17: return {Op::Hosts{id()}};
      case 18: return {Op::Mount{id(), id()}};
      case 19: return {Op::Unmount{id(), id()}};
      case 20: return {Op::ListMounts{id()}};
      case 21: return {Op::Tree{id()}};
      case 22: return {Op::ListNamespaces{id(), branch_ref()}};
      case 23: return {Op::SetNamespace{id(), branch_ref(), ns_entry()}};
      case 24: return {Op::DeleteNamespace{id(), branch_ref(), text()}};
      case 25: return {Op::ScanNamespaces{id(), branch_ref()}};
      case 26: {
        // Zero, one or two entries, so the empty list is drawn as well.
        std::vector<NamespaceEntry> entries(rng_() % 3);
        for (auto& e : entries) e = ns_entry();
        return {Op::ApplyNamespaces{id(), branch_ref(), entries}};
      }
      case 27: return {Op::NamespaceStats{id(), branch_ref()}};
      case 28: return {Op::ListShapes{id(), branch_ref()}};
      case 29: return {Op::GetShape{id(), branch_ref(), text()}};
      case 30: return {Op::ListOntologies{id(), branch_ref()}};
      default: return {Op::GetOntology{id(), branch_ref(), text()}};
    }
  }

  std::mt19937 rng_;
};

TEST(WorkspaceRequests, RandomOperationsRoundTripAndDamageFailsInTheReadersWords) {
  // Every message the reader may give; a new wording fails the test and shows here.
  const std::vector<std::regex> forms = {
      std::regex(R"(invalid type: [\s\S]+, expected [\s\S]+)"),
      std::regex(R"(invalid length \d+, expected [\s\S]+)"),
      std::regex(R"(invalid value: integer `\d+`, expected u32)"),
      std::regex(R"(unknown variant `[\s\S]*`, expected [\s\S]+)"),
      std::regex(R"(missing field `[a-z_]+`)"),
      std::regex(R"(duplicate field `[a-z_]+`)"),
      std::regex(R"(unexpected negative integer)"),
      std::regex(R"(integer too large)"),
      std::regex(R"(invalid workspace_id: [\s\S]+ \(got: [\s\S]*\))"),
      std::regex(R"(invalid branch_id: [\s\S]+ \(got: [\s\S]*\))"),
      std::regex(R"(character [\s\S]+ at byte offset \d+ is not allowed in branch names)"),
      std::regex(R"(branch name (must not be empty|is \d+ bytes, exceeding the maximum of \d+))"),
      std::regex(R"((empty segment at position \d+|segment [\s\S]+ must not start or end with a hyphen) in branch name)"),
      std::regex(R"(consecutive hyphens are not allowed in branch names)"),
      std::regex(R"(Io\(failed to fill whole buffer\))"),
      std::regex(R"(Syntax\([\s\S]+\))"),
      std::regex(R"(RecursionLimitExceeded)"),
  };
  RandomOps random(20261219);
  // Damage has its own generator, so changing how bytes are damaged leaves the sequence of random
  // requests as it was.
  std::mt19937 damage(7);
  // Unknown messages are gathered and reported after the loop, each wording once, instead of
  // stopping at the first or repeating it over the 16000 damaged inputs.
  std::set<std::string> unmatched;
  for (int round = 0; round < 2000; ++round) {
    const auto request = random.request();
    const auto bytes = encode_workspace_request(request);
    auto back = decode_workspace_request(bytes);
    ASSERT_TRUE(back) << message(back.error()) << " " << to_hex(bytes);
    ASSERT_EQ(*back, request) << to_hex(bytes);
    for (int m = 0; m < 8; ++m) {
      auto damaged = bytes;
      const int flips = 1 + static_cast<int>(damage() % 3);
      for (int f = 0; f < flips; ++f) {
        // The new byte may equal the old one and a position may be drawn twice, so the damaged
        // bytes can still be the original. That is one reason why a successful decode below is no
        // failure.
        damaged[damage() % damaged.size()] = static_cast<std::uint8_t>(damage());
      }
      // One input in four is also cut. The new length is between 0 and the old size less one, so
      // something is always lost and the empty input can occur.
      if (damage() % 4 == 0) damaged.resize(damage() % damaged.size());
      auto got = decode_workspace_request(damaged);
      if (got) {
        // What decodes is a record the writer can write and read back.
        auto again = decode_workspace_request(encode_workspace_request(*got));
        ASSERT_TRUE(again) << to_hex(damaged);
        EXPECT_EQ(*again, *got) << to_hex(damaged);
        continue;
      }
      const std::string text = message(got.error());
      bool known = false;
      // regex_match must cover the whole text. The forms use [\s\S] because "." does not match a
      // line break, and a damaged name quoted in a message may contain one.
      for (const auto& form : forms) known = known || std::regex_match(text, form);
      if (!known) unmatched.insert(text);
    }
  }
  for (const auto& text : unmatched) ADD_FAILURE() << "a message of no known form: " << text;
}

// ---------------------------------------------------------------------------------------
// Hostile input: refused with its text, never allocating ahead of the bytes received.

std::pair<std::string, std::size_t> measured(const std::vector<std::uint8_t>& input) {
  // The counters are cleared while tracking is off, and the input was built before the call, so
  // the peak belongs to decoding and to making the message.
  counting_heap::live = 0;
  counting_heap::peak = 0;
  counting_heap::tracking = true;
  std::string outcome;
  {
    // The inner block ends the life of r while tracking is still on, so its memory is released
    // within the same window in which it was taken.
    auto r = decode_workspace_request(input);
    outcome = r ? std::string("(decoded)") : message(r.error());
  }
  counting_heap::tracking = false;
  return {outcome, counting_heap::peak};
}

// Joins the parts in order. A part such as {0xa2} is a vector holding that one byte, not a vector
// of 162 elements.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WorkspaceRequests, HostileInputIsRefusedInBoundedMemory) {
  const auto t = [](std::string_view s) { return text(s).bytes; };
  // Wraps an operation in a well-formed request, a2 for two pairs with version 1, so that a
  // refusal comes from the operation's own bytes.
  const auto request_with = [&](std::vector<std::uint8_t> op) {
    return bytes_of({{0xa2}, t("version"), {0x01}, t("operation"), op});
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> input;
    std::string outcome;
  };
  std::vector<Case> cases;
  // 257 levels: the request map, the operation, its content, then nested arrays in an unknown
  // key; 256 levels of the same decode.
  auto deep = [&](int arrays) {
    // The nesting hangs under the unknown key "x". The 256-level case decodes, so an unknown field
    // is skipped, yet the 257-level case shows that skipping still counts depth.
    std::vector<std::uint8_t> content = bytes_of({{0xa2}, t("workspace_id"), t(kW), t("x")});
    for (int i = 0; i < arrays; ++i) content.push_back(0x81);
    // The innermost array gets its one element, which makes the bytes complete. Depth is then the
    // only thing that can be refused.
    content.push_back(0x00);
    return request_with(bytes_of({{0xa1}, t("Info"), content}));
  };
  cases.push_back({"257 levels", deep(254), "RecursionLimitExceeded"});
  cases.push_back({"256 levels", deep(253), "(decoded)"});
  // The oversized text is present in full, so the refusal is not one of truncated input. It is
  // tried in the three places where a name is read: a field, the operation and the request map.
  const std::string long_key(4097, 'k');
  cases.push_back({"4097-byte field key",
                   request_with(bytes_of({{0xa1}, t("Info"), {0xa1}, t(long_key), t(kW)})),
                   "invalid type: string, expected str or bytes"});
  cases.push_back({"4097-byte operation name",
                   request_with(bytes_of({{0xa1}, t(long_key), {0xa0}})),
                   "invalid type: string, expected str or bytes"});
  cases.push_back({"4097-byte request key",
                   bytes_of({{0xa1}, t(long_key), {0x00}}),
                   "invalid type: string, expected str or bytes"});
  // Arrays and maps that declare 2^32 elements, with a few bytes behind them.
  cases.push_back({"entries declaring 2^32",
                   request_with(bytes_of({{0xa1}, t("ApplyNamespaces"), {0xa2}, t("workspace_id"),
                                          t(kW), t("entries"), {0x9a, 0xff, 0xff, 0xff, 0xff},
                                          {0xa0}})),
                   "Io(failed to fill whole buffer)"});
  // Here the content is an array, so the id and the name stand by position without field names.
  // The head 9a ff ff ff ff declares 4294967295 elements and two follow.
  cases.push_back({"content array declaring 2^32",
                   request_with(bytes_of({{0xa1}, t("Rename"), {0x9a, 0xff, 0xff, 0xff, 0xff},
                                          t(kW), t("n")})),
                   "Io(failed to fill whole buffer)"});
  // bb is a map whose count takes eight bytes. With 2^64 - 1 pairs declared, a buffer size
  // computed as count times pair size would overflow; one pair follows.
  cases.push_back({"request map declaring 2^64-1",
                   bytes_of({{0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, t("version"),
                             {0x01}}),
                   "Io(failed to fill whole buffer)"});
  // 7a gives the text length in four bytes, 4294967295 here, with a single byte behind it. The
  // reader must find the input too short without first making room for the declared length.
  cases.push_back({"text declaring 2^32 bytes",
                   request_with(bytes_of({{0xa1}, t("Rename"), {0xa2}, t("workspace_id"), t(kW),
                                          t("new_name"), {0x7a, 0xff, 0xff, 0xff, 0xff}, {0x61}})),
                   "Io(failed to fill whole buffer)"});
  for (const auto& c : cases) {
    auto [outcome, peak] = measured(c.input);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    // The limit is 64 KiB plus four times the input, for instance 65536 + 72 = 65608 bytes for an
    // input of 18 bytes. It grows with the bytes received and not with the declared counts, so
    // reserving by count would go far beyond it.
    EXPECT_LT(peak, (64u << 10) + 4 * c.input.size()) << c.what;
  }
}

}  // namespace
}  // namespace zinq::protocol
