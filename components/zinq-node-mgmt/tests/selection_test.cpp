// Choosing the local node: short ids, the two listings, and resolve_local_node over a host
// directory and an identities.toml in a temporary configuration directory.

#include "zinq/node_mgmt/selection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "zinq/security/curve25519.hpp"

namespace zinq::node_mgmt {
namespace {

namespace fsys = std::filesystem;

// Derives the id from a real key pair, because the conversion returns an optional that is
// dereferenced without a check.
core::NodeId random_node_id() {
  return *core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()));
}

// A node whose key body starts with three lower-case letters (so a node name can equal it)
// and then an upper-case letter or digit (so name-XXXX reads as a name with a short id).
core::NodeId node_with_lowercase_body() {
  // Draws fresh keys until one fits. A body starting "abcD" or "abc7" passes, while "abcd" is
  // drawn again.
  for (;;) {
    auto id = random_node_id();
    const auto body = key_body(id);
    if (std::all_of(body.begin(), body.begin() + 3, [](char c) { return std::islower(c) != 0; }) &&
        std::islower(static_cast<unsigned char>(body[3])) == 0) {
      return id;
    }
  }
}

// A throwaway machine: a hosts directory, a configuration directory and an environment that points
// at it. Tests add directories and a manifest, then call resolve(), which reads the current state
// of all three.
class Machine {
 public:
  Machine() {
    char tmpl[] = "/tmp/zinq-select-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fsys::create_directories(root_ / "hosts");
    fsys::create_directories(root_ / "config");
    // This assignment replaces the whole environment object, so the system directory has to be set
    // after it. That path is never created, which keeps the real machine's configuration out of
    // the results.
    env_ = node_identity::SnapshotEnv({{"ZINQ_CONFIG_DIR", (root_ / "config").string()}});
    env_.set_system_config_dir(root_ / "no-system-config");
  }
  ~Machine() { fsys::remove_all(root_); }

  // A directory may be named by the key id or by the hex form; both must lead to the same node.
  void add_dir(const core::NodeId& id, bool hex = false) {
    fsys::create_directories(root_ / "hosts" / (hex ? core::node_id_to_hex(id) : key_id(id)));
  }
  // Takes a copy, so the version set here does not reach the caller's manifest, which tests edit
  // and write again. A failed ASSERT leaves this method but not the calling test.
  void manifest(fs::IdentityManifest m) {
    m.meta.version = 1;
    ASSERT_TRUE(fs::blocking::write_identity_manifest(root_ / "config", m).has_value());
  }
  [[nodiscard]] fsys::path hosts() const { return root_ / "hosts"; }
  node_identity::SnapshotEnv& env() { return env_; }
  // Folds success and failure into one string, with errors marked by "error: ". The reference text
  // must parse, since value() is called on it unchecked; without one, the choice falls to
  // ZINQ_NODE and the defaults.
  std::string resolve(std::optional<std::string> ref_text = std::nullopt) {
    std::optional<core::NodeRef> ref;
    if (ref_text) ref = core::parse_node_ref(*ref_text).value();
    auto r = resolve_local_node(env_, hosts(), ref);
    return r ? key_id(*r) : "error: " + r.error();
  }

 private:
  fsys::path root_;
  node_identity::SnapshotEnv env_;
};

// The entry stores the key id, whereas the tests record default_host as a DID, so matching the two
// crosses both spellings.
fs::HostEntry host(std::string name, const core::NodeId& id, std::uint16_t port) {
  return fs::HostEntry{std::move(name), key_id(id), port, {}};
}

TEST(ShortIds, GrowOnlyAsFarAsNeeded) {
  struct Case {
    std::vector<std::string> bodies;
    std::vector<std::string> shorts;
  };
  // Short ids start at four characters and grow separately. In the last row "abcdx" is already
  // unique at five, while its two neighbours differ only at the seventh. Bodies shorter than four
  // are returned whole.
  const Case cases[] = {
      {{"abcd1xyz", "abcd2xyz", "zzzzqqq"}, {"abcd1", "abcd2", "zzzz"}},
      {{"Qw3rtyuiop"}, {"Qw3r"}},
      {{"abcd", "abc", ""}, {"abcd", "abc", ""}},
      {{"abcdef", "abcdef"}, {"abcdef", "abcdef"}},  // every length clashes: the whole body
      {{"abcdefg", "abcdefh", "abcdxyz"}, {"abcdefg", "abcdefh", "abcdx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_short_ids_of_bodies(c.bodies), c.shorts);

  const auto a = random_node_id();
  const auto b = random_node_id();
  EXPECT_EQ(short_node_id(a, {a}), key_body(a).substr(0, 4));
  EXPECT_EQ(short_node_id(a, {b}), key_body(a).substr(0, 4));  // not listed
  EXPECT_EQ(format_available_nodes_short({}), "  (no nodes)");
  EXPECT_EQ(format_available_nodes({}, nullptr), "  (no nodes)");
}

TEST(Selection, WithoutAReference) {
  const std::string none =
      "error: no nodes found. Run `zinq install` to create one, or `zinq install` to set up a daemon.";
  {
    Machine m;
    EXPECT_EQ(m.resolve(), none);
    m.env().set("ZINQ_NODE", " \t ");  // blank counts as unset
    EXPECT_EQ(m.resolve(), none);
    const auto only = random_node_id();
    m.add_dir(only, /*hex=*/true);
    // A directory whose name is no node id must be skipped, or the single real node would no
    // longer be the sole candidate.
    std::filesystem::create_directories(m.hosts() / "not-a-node");
    EXPECT_EQ(m.resolve(), key_id(only));
  }
  {
    Machine m;
    const auto a = random_node_id();
    const auto b = random_node_id();
    m.add_dir(a);
    m.add_dir(b);
    // The listing is ordered by node id, not by when the directories were made.
    auto sorted = std::vector<core::NodeId>{a, b};
    std::sort(sorted.begin(), sorted.end());
    std::string listing = "Available nodes:";
    for (const auto& n : sorted) listing += "\n  " + key_body(n).substr(0, 4) + "  " + key_id(n);
    // Without a manifest no port is known for either node, so the default port cannot break the
    // tie.
    EXPECT_EQ(m.resolve(), "error: multiple nodes found and none on default port 4244 \xE2\x80\x94 "
                           "use --node to select one.\n" + listing);
    fs::IdentityManifest manifest;
    manifest.host = {host("first", a, 4300), host("second", b, 4244)};
    m.manifest(manifest);
    EXPECT_EQ(m.resolve(), key_id(b));  // the one on the default port
    manifest.meta.default_host = a.did();
    m.manifest(manifest);
    // The recorded default outranks the default port: this picks the node on 4300 although the
    // other is on 4244.
    EXPECT_EQ(m.resolve(), key_id(a));  // the recorded default host
    m.env().set("ZINQ_NODE", " second ");
    // The variable outranks the recorded default, and its value is trimmed before it is matched as
    // a name.
    EXPECT_EQ(m.resolve(), key_id(b));
    m.env().set("ZINQ_NODE", "nobody");
    // A variable that matches nothing is an error; there is no fall back to the default host that
    // is still recorded.
    EXPECT_TRUE(m.resolve().starts_with("error: no node matches 'nobody'.\nAvailable nodes:"));
  }
}

TEST(Selection, ReferencesAndTheirMessages) {
  Machine m;
  const auto a = node_with_lowercase_body();
  const auto b = random_node_id();
  // Gets a manifest entry but no directory, which separates what the manifest knows from what is
  // on disk.
  const auto absent = random_node_id();
  m.add_dir(a);
  m.add_dir(b);
  const std::string name_like_a = key_body(a).substr(0, 3);
  fs::IdentityManifest manifest;
  // The second node is named after the first three characters of the first node's key body, to set
  // an exact name against a key prefix. If those happen to be "alp", "zeta" is used instead, or
  // the "alp" row would hit an exact name and not a prefix of "alpha".
  manifest.host = {host("alpha", a, 4300), host(name_like_a == "alp" ? "zeta" : name_like_a, b, 4301),
                   host("ghost", absent, 4302)};
  manifest.meta.default_host = b.did();
  m.manifest(manifest);
  // The absent node is left out because the listings cover nodes with a directory.
  auto sorted = std::vector<core::NodeId>{a, b};
  std::sort(sorted.begin(), sorted.end());

  std::string short_listing = "Available nodes:";
  for (const auto& n : sorted) short_listing += "\n  " + key_body(n).substr(0, 4) + "  " + key_id(n);
  std::string long_listing = "Available nodes:";
  // The long form adds name, port and the default mark from the manifest. It appears when free
  // text matches nothing, while a full key that is not found gets the short form.
  for (const auto& n : sorted) {
    const bool is_a = n == a;
    long_listing += "\n  " + key_body(n).substr(0, 4) + "  " +
                    (is_a ? std::string("alpha  port=4300") : manifest.host[1].name + "  port=4301  (default)") +
                    "  " + key_id(n);
  }
  // The ambiguity message names its matches in id order, so the expected text is built from the
  // sorted pair.
  const auto [lo, hi] = std::pair{key_id(sorted[0]), key_id(sorted[1])};
  struct Case {
    std::string ref;
    std::string outcome;
  };
  const Case cases[] = {
      {a.did(), key_id(a)},
      {core::node_id_to_hex(b), key_id(b)},
      {key_id(a), key_id(a)},
      {"alpha", key_id(a)},
      {"alp", key_id(a)},  // name prefix (no key id starts with it)
      {manifest.host[1].name, key_id(b)},  // exact name beats a's key-body prefix
      {"alpha-" + key_body(a).substr(0, 4), key_id(a)},
      {"127.0.0.1:4301", key_id(b)},
      {"localhost:4302", key_id(absent)},  // the manifest's word, directory or not
      {absent.did(), "error: node '" + key_id(absent) + "' not found.\n" + short_listing},
      {"z6Mk", "error: prefix 'z6Mk' is ambiguous \xE2\x80\x94 matches: " + lo + ", " + hi},
      {"alpha-zzzz", "error: no node matches 'alpha-zzzz'.\n" + long_listing},
      {"127.0.0.1:9999", "error: no node found on port 9999"},
      {"example.com:4244", "error: cannot resolve remote host 'example.com:4244' to a local node"},
      {"{\"ticket\":1}", "error: cannot resolve an endpoint ticket to a local node"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.resolve(c.ref), c.outcome) << c.ref;
  // The listing called directly must equal the one embedded in the error messages.
  EXPECT_EQ(format_available_nodes(m.env(), sorted), long_listing);
}

TEST(Selection, NodeForPortWithoutAManifest) {
  Machine m;
  // With no manifest there is nothing to map a port to a node, and the suffix tells this apart
  // from a port missing from an existing manifest, as with 9999 above.
  EXPECT_EQ(m.resolve("127.0.0.1:4244"), "error: no node found on port 4244 (no identities.toml)");
}

}  // namespace
}  // namespace zinq::node_mgmt
