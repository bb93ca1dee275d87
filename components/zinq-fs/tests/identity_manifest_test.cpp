/*
 * Checks how an identity manifest travels between its struct, its TOML text and the file on disk,
 * and which texts are refused with which message. full_manifest supplies awkward values for two
 * checks: a round trip through the project's own writer and reader, and a reading by Python's
 * tomllib, which exposes a mistake that writer and reader share. Parsing from a string reports a
 * plain message, while the blocking calls on a directory wrap failures in an FsError. Repeated
 * hosts are tested through the file read.
 */
#include "zinq/fs/identity_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "python_oracle.hpp"
#include "temp_dir.hpp"

namespace zinq::fs {
namespace {

using namespace std::chrono;
using testing::TempDir;

// The offset is taken in nanoseconds, so 7ns and 10h + 500ms both convert to it without loss.
ManifestTime at(sys_days day, nanoseconds since_midnight) {
  return ManifestTime{day} + since_midnight;
}

// Fills every part of the manifest with values that are easy to damage: quotes, a tab, non-ASCII
// letters, and times that need 0, 3, 6 and 9 fractional digits.
IdentityManifest full_manifest() {
  const sys_days day = 2024y / 3 / 9;
  IdentityManifest m;
  m.meta = {.version = 2, .default_host = "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"};
  m.gateway = GatewayEntry{.name = "gate \"one\"",
                           .node_id = "00" + std::string(62, 'a'),
                           .http_port = 8080,
                           .quic_port = 4433,
                           .created = at(day, 1h + 2min + 3s)};
  // The two hosts differ in name and port because reading drops repeats; a clash here would break
  // the round trip.
  m.host = {HostEntry{.name = "calm-otter",
                      .node_id = "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK",
                      .quic_port = 4242,
                      .created = at(day, 10h + 500ms)},
            HostEntry{.name = "brave-ibis\ttab",
                      .node_id = std::string(64, 'f'),
                      .quic_port = 4243,
                      .created = at(day, 23h + 59min + 59s + 123456us)}};
  m.zivurerav = ZivureravEntry{.name = "ünïcode-keeper",
                               .node_id = std::string(64, '0'),
                               .quic_port = 4244,
                               .created = at(day, 7ns)};
  return m;
}

TEST(ManifestTimeTest, FewestFractionalDigits) {
  const sys_days day = 2024y / 3 / 9;
  // The fraction is left out or written with 3, 6 or 9 digits, whichever is the shortest that
  // loses nothing: 500ms gives .500, 120us gives .000120 and 7ns gives .000000007.
  const std::vector<std::pair<ManifestTime, std::string>> cases = {
      {at(day, 0s), "2024-03-09T00:00:00Z"},
      {at(day, 1h + 500ms), "2024-03-09T01:00:00.500Z"},
      {at(day, 120us), "2024-03-09T00:00:00.000120Z"},
      {at(day, 7ns), "2024-03-09T00:00:00.000000007Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_manifest_time(time), text);
    EXPECT_EQ(parse_manifest_time(text).value(), time);
  }
  // The offset is subtracted to reach UTC: 02:30 at +02:30 is midnight.
  EXPECT_EQ(parse_manifest_time("2024-03-09T02:30:00+02:30").value(), at(day, 0s));
  // In order: empty, no time, a day February does not have, hour 24, no zone, a decimal point
  // without digits, and text after the zone.
  for (const char* bad :
       {"", "2024-03-09", "2024-02-30T00:00:00Z", "2024-03-09T24:00:00Z", "2024-03-09T00:00:00",
        "2024-03-09T00:00:00.Z", "2024-03-09T00:00:00Zx"}) {
    EXPECT_FALSE(parse_manifest_time(bad).has_value()) << bad;
  }
}

TEST(IdentityManifestTest, RoundTripThroughTheFile) {
  TempDir tmp;
  const auto dir = tmp / "cfg/zinq";
  // Not even the directory exists yet. That is a successful read with no manifest, not an error.
  auto absent = blocking::read_identity_manifest(dir);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const auto manifest = full_manifest();
  // Nothing else creates cfg/zinq, so the write has to make the missing directories itself.
  ASSERT_TRUE(blocking::write_identity_manifest(dir, manifest).has_value());
  auto back = blocking::read_identity_manifest(dir);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, manifest);
}

TEST(IdentityManifestTest, PythonTomllibReadsWhatWeWrite) {
  const auto python = testing::python_with("tomllib");
  if (!python) GTEST_SKIP() << "python3 with tomllib is not installed";
  TempDir tmp;
  ASSERT_TRUE(blocking::write_identity_manifest(tmp.path(), full_manifest()).has_value());
  // Key order is kept by tomllib's dicts, so the JSON shows it.
  const std::string script = R"(import json, sys, tomllib
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(tomllib.load(f), ensure_ascii=False))
)";
  // The script is stored in the same temporary directory as the manifest, whose path it receives
  // as sys.argv[1].
  auto out =
      testing::run_python(*python, script, tmp.path(), identity_manifest_path(tmp.path()).string());
  ASSERT_TRUE(out.has_value()) << "tomllib refused the manifest";
  // Compared as exact text, so the order of tables and keys counts too. The times have to be TOML
  // strings: tomllib turns a bare date-time into a datetime object, which json.dumps refuses. The
  // last newline comes from print.
  EXPECT_EQ(
      *out,
      R"({"meta": {"version": 2, "default_host": "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"}, )"
      R"("gateway": {"name": "gate \"one\"", "node_id": "00aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "http_port": 8080, "quic_port": 4433, "created": "2024-03-09T01:02:03Z"}, )"
      R"("host": [{"name": "calm-otter", "node_id": "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", "quic_port": 4242, "created": "2024-03-09T10:00:00.500Z"}, )"
      R"({"name": "brave-ibis\ttab", "node_id": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "quic_port": 4243, "created": "2024-03-09T23:59:59.123456Z"}], )"
      R"("zivurerav": {"name": "ünïcode-keeper", "node_id": "0000000000000000000000000000000000000000000000000000000000000000", "quic_port": 4244, "created": "2024-03-09T00:00:00.000000007Z"}})"
      "\n");
}

TEST(IdentityManifestTest, MetaOnlyIsWrittenAlone) {
  IdentityManifest m;
  m.meta.version = 1;
  // Parts that are not set leave no trace: no default_host key, no gateway table and no empty host
  // list.
  EXPECT_EQ(serialize_identity_manifest(m).value(), "[meta]\nversion = 1\n");
}

TEST(IdentityManifestTest, AliasesReadAsCanonicalKeys) {
  // Older spellings: the `node` array stands for `host`, and `port` means http_port in the gateway
  // but quic_port in a host. The keys `extra` and `unknown` must be ignored, even when the value
  // is a table.
  const std::string old_form = R"([meta]
version = 1
extra = "ignored"

[gateway]
name = "g"
node_id = "n"
port = 80
created = "2024-01-01T00:00:00Z"

[[node]]
name = "a"
node_id = "x"
port = 4242
created = "2024-01-01T00:00:00Z"
unknown = { deep = true }
)";
  auto parsed = parse_identity_manifest(old_form);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->host.size(), 1u);
  EXPECT_EQ(parsed->host[0].quic_port, 4242);
  EXPECT_EQ(parsed->gateway->http_port, 80);
  // The gateway's QUIC port is optional, and `port` must not be taken for it.
  EXPECT_FALSE(parsed->gateway->quic_port.has_value());
  const auto text = serialize_identity_manifest(*parsed).value();
  EXPECT_NE(text.find("[[host]]"), std::string::npos);
  EXPECT_NE(text.find("http_port = 80"), std::string::npos);
  // The first "port = 4242" must be the tail of "quic_port = 4242", five characters in, which
  // shows that no bare `port` key was written before it.
  EXPECT_EQ(text.find("port = 4242"), text.find("quic_port = 4242") + 5);
  EXPECT_EQ(parse_identity_manifest(text).value(), *parsed);
}

TEST(IdentityManifestTest, InvalidFilesFailToRead) {
  // The keys that the host cases share. The port is left out so that each case can add its own,
  // wrong or doubled.
  const std::string host = "name = \"a\"\nnode_id = \"x\"\ncreated = \"2024-01-01T00:00:00Z\"\n";
  // Messages start with the place of the fault, such as host[0].quic_port, with array entries
  // counted from 0. 65536 is one above the largest 16-bit port. The zivurerav table has no `port`
  // alias, so there the key counts as missing. `host = 3` comes before [meta] because after that
  // header it would belong to the meta table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing table `meta`"},
      {"[meta]\n", "meta: missing key `version`"},
      {"[meta]\nversion = -1\n", "meta.version: expected an integer in 0..4294967295"},
      {"[meta]\nversion = \"1\"\n", "meta.version: expected an integer in 0..4294967295"},
      {"[meta]\nversion = 1\n[[host]]\n" + host + "quic_port = 1\n[[node]]\n" + host +
           "quic_port = 2\n",
       "manifest: both `host` and `node` are given for one field"},
      {"[meta]\nversion = 1\n[[host]]\n" + host + "quic_port = 1\nport = 1\n",
       "host[0]: both `quic_port` and `port` are given for one field"},
      {"[meta]\nversion = 1\n[[host]]\n" + host + "quic_port = 65536\n",
       "host[0].quic_port: expected an integer in 0..65535"},
      {"[meta]\nversion = 1\n[[host]]\nname = \"a\"\nquic_port = 1\n",
       "host[0]: missing key `node_id`"},
      {"[meta]\nversion = 1\n[zivurerav]\nname = \"a\"\nnode_id = \"x\"\nport = 1\n"
       "created = \"2024-01-01T00:00:00Z\"\n",
       "zivurerav: missing key `quic_port`"},
      {"host = 3\n[meta]\nversion = 1\n", "`host` must be an array of tables"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_identity_manifest(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
  auto syntax = parse_identity_manifest("[meta\n");
  ASSERT_FALSE(syntax.has_value());
  // Only the position is checked, as the rest of the wording is the TOML parser's.
  EXPECT_NE(syntax.error().find("line 1"), std::string::npos) << syntax.error();
}

TEST(IdentityManifestTest, EmptyFileIsAnErrorNotAnEmptyManifest) {
  TempDir tmp;
  // Opening the stream is enough to create an empty file. Unlike an absent file, it must be
  // reported as an error, so that a truncated manifest is not mistaken for a first start.
  std::ofstream(identity_manifest_path(tmp.path()));
  auto read = blocking::read_identity_manifest(tmp.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(),
            "file read error: " + identity_manifest_path(tmp.path()).string() +
                ": invalid TOML: missing table `meta`");
}

TEST(IdentityManifestTest, RepeatedHostsAreDroppedOnRead) {
  TempDir tmp;
  std::string text = "[meta]\nversion = 1\n";
  // a:1 kept; a:2 dropped (name); b:1 dropped (port); b:3 dropped (name of a dropped entry);
  // c:4 kept.
  for (auto [name, port] :
       std::vector<std::pair<const char*, int>>{{"a", 1}, {"a", 2}, {"b", 1}, {"b", 3}, {"c", 4}}) {
    // All five entries share the node id "x" and c:4 is still kept, so a repeated node id alone
    // does not drop a host on read.
    text += "[[host]]\nname = \"" + std::string(name) +
            "\"\nnode_id = \"x\"\nquic_port = " + std::to_string(port) +
            "\ncreated = \"2024-01-01T00:00:00Z\"\n";
  }
  std::ofstream(identity_manifest_path(tmp.path())) << text;
  auto read = blocking::read_identity_manifest(tmp.path());
  ASSERT_TRUE(read.has_value() && read->has_value());
  std::vector<std::pair<std::string, int>> kept;
  for (const auto& h : (*read)->host) kept.emplace_back(h.name, h.quic_port);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"c", 4}}));
}

TEST(IdentityManifestTest, UnserializableTextIsAWriteError) {
  TempDir tmp;
  IdentityManifest m;
  // The byte 0xFF cannot occur in UTF-8, so this name has no valid TOML form.
  m.host.push_back(HostEntry{.name = "bad\xff", .node_id = "x", .quic_port = 1, .created = {}});
  std::ofstream(identity_manifest_path(tmp.path())) << "[meta]\nversion = 7\n";
  auto written = blocking::write_identity_manifest(tmp.path(), m);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FsError::Kind::Write);
  EXPECT_TRUE(written.error().detail.starts_with("failed to serialize manifest: "));
  // Version 7 is still there, so the failed serialization left the existing file untouched.
  EXPECT_EQ(blocking::read_identity_manifest(tmp.path()).value()->meta.version, 7u);
}

}  // namespace
}  // namespace zinq::fs
