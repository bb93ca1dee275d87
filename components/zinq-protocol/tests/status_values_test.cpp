// The small status values and the role state: the writer's exact bytes, and what the readers
// accept, default and refuse with which message.

#include <gtest/gtest.h>

#include "status_test_util.hpp"
#include "zinq/protocol/records/region.hpp"
#include "zinq/protocol/records/role_state.hpp"

namespace zinq::protocol::status_values_test {
namespace {

using test::cbor;
using test::hex;
using test::outcome;
using test::to_hex;

// Bytes left over after a successful read become an error of their own, so each case that expects
// a value also proves that the whole input was consumed, skipped entries included.
Decoded<RoleState> read_role(const std::vector<std::uint8_t>& bytes) {
  CborReader r(bytes);
  auto v = decode_role_state(r);
  // The position is compared only after success; a failed read stops partway and must keep its own
  // message.
  if (v && r.position() != bytes.size()) {
    return std::unexpected(RecordError::semantic("reader stopped early"));
  }
  return v;
}

Decoded<DaemonState> read_daemon(const std::vector<std::uint8_t>& bytes) {
  CborReader r(bytes);
  return decode_daemon_state(r);
}

// The level has two readers: the direct one, and the one used inside a role state, which accepts
// more forms. Each input runs through both.
TEST(StatusValues, StoragePressureDirectAndBuffered) {
  auto level_bytes = [](StoragePressure p) {
    return cbor([&](CborWriter& w) { encode_storage_pressure(w, p); });
  };
  // A text head is 0x60 plus the length, so 63 announces three bytes and 4c 6f 77 spell "Low".
  EXPECT_EQ(level_bytes(StoragePressure::Low), hex("63 4c6f77"));
  EXPECT_EQ(level_bytes(StoragePressure::Medium), hex("66 4d656469756d"));
  EXPECT_EQ(level_bytes(StoragePressure::High), hex("64 48696768"));

  struct Case {
    std::vector<std::uint8_t> input;
    std::string direct;    // outcome of the direct reader, or the level's name
    std::string buffered;  // the same inside a role state
  };
  // Both readers take the exact text and pass over the tag d9d9f7. Only the buffered one also
  // takes a byte string (44 announces four bytes) or an index counted from 0: 2 is High, 3 is out
  // of range. Null is refused by both, in different words.
  const Case cases[] = {
      {hex("63 4c6f77"), "Low", "Low"},
      {hex("66 4d656469756d"), "Medium", "Medium"},
      {hex("63 6c6f77"), "unknown variant `low`, expected one of `Low`, `Medium`, `High`",
       "unknown variant `low`, expected one of `Low`, `Medium`, `High`"},
      {hex("02"), "invalid type: integer `2`, expected enum", "High"},
      {hex("03"), "invalid type: integer `3`, expected enum",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {hex("44 48696768"), "invalid type: bytes, expected enum", "High"},
      {hex("d9d9f7 64 48696768"), "High", "High"},
      {hex("f6"), "invalid type: null, expected enum",
       "invalid type: null, expected variant identifier"},
  };
  auto name = [](const Decoded<StoragePressure>& v) {
    // The enum value is used as the index into the wire names, so the enumerators must stay in the
    // order of that table.
    return v ? std::string(wire_variants(StoragePressure{}).wire[static_cast<int>(*v)])
             : outcome(v);
  };
  for (const auto& c : cases) {
    CborReader direct(c.input);
    EXPECT_EQ(name(decode_storage_pressure(direct)), c.direct) << to_hex(c.input);
    // Reading moves the position forward, so the second reading needs a new reader that starts at
    // the first byte.
    CborReader buffered(c.input);
    EXPECT_EQ(name(decode_buffered_storage_pressure(buffered)), c.buffered) << to_hex(c.input);
  }
}

TEST(StatusValues, DiskMetricsMapAndArrayForms) {
  // The expected bytes are built entry by entry, which fixes the order of the keys and shows that
  // zeros are written.
  EXPECT_EQ(to_hex(cbor([](CborWriter& w) { encode_disk_metrics(w, {}); })),
            to_hex(cbor([](CborWriter& w) {
              w.map_head(3);
              w.text("data_dir_bytes");
              w.unsigned_int(0);
              w.text("disk_free_bytes");
              w.unsigned_int(0);
              w.text("disk_total_bytes");
              w.unsigned_int(0);
            })));
  // The result is the position of the field, counted from 0, the same number that may stand for
  // its name as a map key. The name must match in full; a beginning of it finds nothing.
  EXPECT_EQ(storage_metrics_field("disk_free_bytes"), 1u);
  EXPECT_EQ(storage_metrics_field("disk_free"), std::nullopt);

  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;  // "a/b/c" or the error
  };
  auto entries = [](std::initializer_list<std::pair<const char*, std::uint64_t>> kv) {
    return cbor([&](CborWriter& w) {
      // The head counts pairs and not distinct keys, so a list with the same key twice makes a
      // well-formed map that only the record reader can refuse.
      w.map_head(kv.size());
      for (const auto& [k, v] : kv) {
        w.text(k);
        w.unsigned_int(v);
      }
    });
  };
  // The first missing field in the order of the struct is the one reported. Unknown keys, by name
  // or by an index above 2, are skipped, and a repeated key is refused even with an equal value.
  // The array form needs exactly three elements: 83 0a 14 18 1e is 10, 20, 30. The byte 20 is the
  // integer -1, which no field takes.
  const Case cases[] = {
      {entries({{"data_dir_bytes", 1}, {"disk_free_bytes", 2}}),
       "missing field `disk_total_bytes`"},
      {entries({}), "missing field `data_dir_bytes`"},
      {entries({{"disk_total_bytes", 3}, {"x", 9}, {"data_dir_bytes", 1}, {"disk_free_bytes", 2}}),
       "1/2/3"},
      {entries({{"disk_free_bytes", 2}, {"disk_free_bytes", 2}}),
       "duplicate field `disk_free_bytes`"},
      {hex("a3 00 01 01 02 02 03"), "1/2/3"},
      {hex("a4 00 01 01 02 02 03 03 f6"), "1/2/3"},
      {hex("83 0a 14 18 1e"), "10/20/30"},
      {hex("82 0a 14"), "invalid length 2, expected struct StorageMetrics with 3 elements"},
      {hex("84 0a 14 18 1e 01"), "invalid length 4, expected struct StorageMetrics with 3 elements"},
      {hex("a3 00 20 01 02 02 03"), "unexpected negative integer"},
  };
  for (const auto& c : cases) {
    CborReader r(c.input);
    auto v = decode_disk_metrics(r);
    std::string got = v ? std::to_string(v->data_dir_bytes) + "/" +
                              std::to_string(v->disk_free_bytes) + "/" +
                              std::to_string(v->disk_total_bytes)
                        : outcome(v);
    EXPECT_EQ(got, c.expected) << to_hex(c.input);
  }
}

TEST(StatusValues, NodeKindTextsAndNames) {
  auto kind_bytes = [](NodeKind k) { return cbor([&](CborWriter& w) { encode_node_kind(w, k); }); };
  EXPECT_EQ(kind_bytes(NodeKind::Host), hex("64 686f7374"));
  EXPECT_EQ(kind_bytes(NodeKind::Gateway), hex("67 67617465776179"));
  EXPECT_EQ(kind_bytes(NodeKind::Zivurerav), hex("69 7a6976757265726176"));

  const std::string kinds = "expected one of `host`, `gateway`, `zivurerav`";
  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;
  };
  // Names match only in lower case, and a byte string is refused although its bytes spell "host".
  // The tag d9d9f7 in front is passed over.
  const Case cases[] = {
      {hex("69 7a6976757265726176"), "(decoded)"},
      {test::text_item("node"), "unknown variant `node`, " + kinds},
      {test::text_item("Host"), "unknown variant `Host`, " + kinds},
      {test::text_item("HOST"), "unknown variant `HOST`, " + kinds},
      {test::text_item("custodian"), "unknown variant `custodian`, " + kinds},
      {hex("44 686f7374"), "invalid type: bytes, expected enum"},
      {hex("d9d9f7 64 686f7374"), "(decoded)"},
  };
  for (const auto& c : cases) {
    CborReader r(c.input);
    EXPECT_EQ(outcome(decode_node_kind(r)), c.expected) << to_hex(c.input);
  }
  EXPECT_EQ(node_kind_from_name("gateway").value(), NodeKind::Gateway);
  // With two possible names the message joins them with "or"; with three or more, as for the node
  // kinds, it says "one of".
  EXPECT_EQ(outcome(service_mode_from_name("system")),
            "unknown variant `system`, expected `System` or `User`");
}

TEST(StatusValues, DaemonStateVectors) {
  auto write = [](const DaemonState& s) {
    return cbor([&](CborWriter& w) { encode_daemon_state(w, s); });
  };
  // A map of one entry: one byte of map head, ten for the key with its head, one for false (F4),
  // which makes the 12 bytes checked below. The unset label and mode leave no trace.
  const auto not_daemon = hex("A1 69 69 73 5F 64 61 65 6D 6F 6E F4");
  // The sum is 1 for the head, 10 + 1 for is_daemon, 14 + 4 for the label and 13 + 7 for the mode,
  // 50 bytes in all.
  const auto svc = hex(
      "A3 69 69 73 5F 64 61 65 6D 6F 6E F5 6D 73 65 72 76 69 63 65 5F 6C 61 62 65 6C 63 73 76 63"
      "6C 73 65 72 76 69 63 65 5F 6D 6F 64 65 66 53 79 73 74 65 6D");
  ASSERT_EQ(not_daemon.size(), 12u);
  ASSERT_EQ(svc.size(), 50u);
  EXPECT_EQ(write(DaemonState{}), not_daemon);
  EXPECT_EQ(write(DaemonState{true, "svc", ServiceMode::System}), svc);
  // An empty label is still a label and must be written, so the head counts two entries.
  EXPECT_EQ(write(DaemonState{true, "", std::nullopt}),
            cbor([](CborWriter& w) {
              w.map_head(2);
              w.text("is_daemon");
              w.boolean(true);
              w.text("service_label");
              w.text("");
            }));
  auto mode_only = write(DaemonState{false, std::nullopt, ServiceMode::User});
  EXPECT_EQ(mode_only[0], 0xA2);
  // The head, the is_daemon key and its value fill 12 bytes, or 24 hex digits. The next 26 digits
  // are the 13 bytes of the service_mode key, which proves that no label entry stands before it.
  EXPECT_EQ(to_hex(mode_only).substr(24, 26), to_hex(test::text_item("service_mode")));

  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;  // the state's diagnostic text, or the error
  };
  // The map may have an open length (BF ... FF), its entries may come in any order, and a key may
  // be a byte string (49). Unlike the disk metrics, this record takes neither integer keys nor the
  // array form. The last input ends where the value should begin and gives a read error rather
  // than a message about a field.
  const Case cases[] = {
      {not_daemon, "DaemonState { is_daemon: false, service_label: None, service_mode: None }"},
      {svc, "DaemonState { is_daemon: true, service_label: Some(\"svc\"), service_mode: "
            "Some(System) }"},
      {hex("BF 6C 73 65 72 76 69 63 65 5F 6D 6F 64 65 64 55 73 65 72 69 69 73 5F 64 61 65 6D 6F"
           "6E F5 FF"),
       "DaemonState { is_daemon: true, service_label: None, service_mode: Some(User) }"},
      {hex("A1 49 69 73 5F 64 61 65 6D 6F 6E F5"),
       "DaemonState { is_daemon: true, service_label: None, service_mode: None }"},
      {cbor([](CborWriter& w) {
         // A null label reads the same as no label.
         w.map_head(2);
         w.text("service_label");
         w.null();
         w.text("is_daemon");
         w.boolean(false);
       }),
       "DaemonState { is_daemon: false, service_label: None, service_mode: None }"},
      {cbor([](CborWriter& w) {
         // The unknown entry has to be skipped with its whole array; otherwise the 1 and 2 inside
         // would be taken for the next key and value.
         w.map_head(3);
         w.text("other");
         w.array_head(2);
         w.unsigned_int(1);
         w.unsigned_int(2);
         w.text("is_daemon");
         // 55799 is the tag that marks data as CBOR, the bytes d9 d9 f7 in the other cases. It is
         // passed over even in front of a single value.
         w.tag(55799);
         w.boolean(true);
         w.text("service_label");
         w.text("");
       }),
       "DaemonState { is_daemon: true, service_label: Some(\"\"), service_mode: None }"},
      {test::concat({hex("d9d9f7"), not_daemon}), "DaemonState { is_daemon: false, service_label: None, service_mode: None }"},
      {cbor([](CborWriter& w) {
         // is_daemon is the one field that must be present; label and mode may be missing.
         w.map_head(1);
         w.text("service_label");
         w.text("x");
       }),
       "missing field `is_daemon`"},
      {hex("A1 69 69 73 5F 64 61 65 6D 6F 6E 01"), "expected bool"},
      {hex("A2 69 69 73 5F 64 61 65 6D 6F 6E F4 69 69 73 5F 64 61 65 6D 6F 6E F5"),
       "duplicate field `is_daemon`"},
      {cbor([](CborWriter& w) {
         w.map_head(2);
         w.text("is_daemon");
         w.boolean(true);
         w.text("service_mode");
         w.text("system");
       }),
       "unknown variant `system`, expected `System` or `User`"},
      {hex("A1 01 F4"), "invalid type: integer `1`, expected str or bytes"},
      {hex("80"), "invalid type: sequence, expected map"},
      {hex("A1 69 69 73 5F 64 61 65 6D 6F 6E"), "Io(failed to fill whole buffer)"},
  };
  for (const auto& c : cases) {
    auto v = read_daemon(c.input);
    EXPECT_EQ(v ? diagnostic_text(*v) : outcome(v), c.expected) << to_hex(c.input);
  }
}

// ---------------------------------------------------------------------------------------
// Role state.

std::vector<std::string> keys_of(const std::vector<std::uint8_t>& bytes) {
  // Works for a map of known length whose keys are texts, as encode_role_state writes it; anything
  // else makes value() throw.
  CborReader r(bytes);
  auto head = r.read_head().value();
  std::vector<std::string> keys;
  // For a map the argument of the head is the number of pairs, so each round reads one key and
  // skips one value to land on the next key.
  for (std::uint64_t i = 0; i < head.argument; ++i) {
    keys.push_back(r.read_text().value());
    EXPECT_TRUE(r.skip_value().has_value());
  }
  return keys;
}

TEST(RoleStateRecord, WriterEntries) {
  auto write = [](const RoleState& s) {
    return cbor([&](CborWriter& w) { encode_role_state(w, s); });
  };
  // A role state built without arguments is a host. Its seven entries are the kind and the six
  // fields that are not optional.
  const auto def = write(RoleState{});
  EXPECT_EQ(def, cbor([](CborWriter& w) {
              w.map_head(7);
              w.text("kind");
              w.text("host");
              w.text("storage_pressure");
              w.text("Low");
              for (const char* k : {"page_count", "dictionary_size", "hosted_workspace_count",
                                    "loaded_workspace_count", "estimated_memory_bytes"}) {
                w.text(k);
                w.unsigned_int(0);
              }
            }));

  // With each optional part set, the key list shows that these stand at their own place among the
  // others and not at the end. The name is free text and need not follow the rules for node names.
  RoleState::Host full;
  full.host_workspace_id =
      core::parse_workspace_id("urn:zinq:host:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9").value();
  full.host_workspace_name = "Not A Slug!";
  full.memory_budget_bytes = 0;
  full.storage_metrics = StorageMetrics{1, 2, 3};
  EXPECT_EQ(keys_of(write(RoleState{full})),
            (std::vector<std::string>{"kind", "storage_pressure", "page_count", "dictionary_size",
                                      "host_workspace_id", "host_workspace_name",
                                      "hosted_workspace_count", "loaded_workspace_count",
                                      "estimated_memory_bytes", "memory_budget_bytes",
                                      "storage_metrics"}));
  EXPECT_EQ(keys_of(write(RoleState{RoleState::Gateway{8080, std::nullopt}})),
            (std::vector<std::string>{"kind", "http_port"}));
  EXPECT_EQ(keys_of(write(RoleState{RoleState::Zivurerav{1, 2, StorageMetrics{}}})),
            (std::vector<std::string>{"kind", "block_count", "total_bytes", "storage_metrics"}));
  RoleState::Host budget_only;
  budget_only.memory_budget_bytes = 0;
  // Seven entries are always written for a host, and the zero budget counts as set, which makes
  // eight.
  EXPECT_EQ(keys_of(write(RoleState{budget_only})).size(), 8u);

  // What the writer produced must come back equal, and read_role also checks that no byte is left
  // over.
  for (const auto& s : {RoleState{}, RoleState{full}, RoleState{RoleState::Gateway{443, {}}},
                        RoleState{RoleState::Zivurerav{12, 4096, StorageMetrics{7, 8, 9}}}}) {
    EXPECT_EQ(read_role(write(s)).value(), s);
  }
}

TEST(RoleStateRecord, ReaderCases) {
  const std::string tags = "expected one of `host`, `gateway`, `zivurerav`";
  // `n` must be the number of pairs that `entries` writes. If it is too small, read_role reports
  // that the reader stopped early; if too large, the input ends before the map does.
  auto map = [](const std::function<void(CborWriter&)>& entries, std::size_t n) {
    return cbor([&](CborWriter& w) {
      w.map_head(n);
      entries(w);
    });
  };
  // Starts from the default host, so a case names only the fields its input sets, and the rest
  // proves the defaults of missing fields.
  auto host = [](const std::function<void(RoleState::Host&)>& edit) {
    RoleState::Host h;
    edit(h);
    return RoleState{h};
  };
  // When `value` is set, the loop compares it and ignores `error`; otherwise the read must fail
  // with exactly that text.
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<RoleState> value;  // the value read, or
    std::string error;               // the error
  };
  const Case cases[] = {
      {map([](CborWriter& w) { w.text("kind"), w.text("host"); }, 1), RoleState{}, ""},
      {map([](CborWriter& w) {
         // The kind may come after the fields it governs, so the reader has to hold on to entries
         // until it knows the variant.
         w.text("page_count"), w.unsigned_int(5);
         w.text("kind"), w.text("host");
       }, 2),
       host([](auto& h) { h.page_count = 5; }), ""},
      {map([](CborWriter& w) {
         // This mixes the accepted forms: a level by index (2 is High), a field by index, a byte
         // string as key and as tag, and a null for an unset part. Indexes count the fields of the
         // variant without `kind`, so 0 is storage_pressure and 1 is page_count.
         w.text("storage_pressure"), w.unsigned_int(2);
         w.unsigned_int(1), w.unsigned_int(9);
         w.bytes(test::bytes_of("kind")), w.bytes(test::bytes_of("host"));
         w.text("memory_budget_bytes"), w.null();
         w.text("host_workspace_name"), w.text("Any Text");
       }, 5),
       host([](auto& h) {
         h.storage_pressure = StoragePressure::High;
         h.page_count = 9;
         h.host_workspace_name = "Any Text";
       }),
       ""},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("host");
         // There are three levels, so the highest index is 2.
         w.text("storage_pressure"), w.unsigned_int(3);
       }, 2),
       std::nullopt, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {hex("a0"), std::nullopt, "missing field `kind`"},
      {map([](CborWriter& w) { w.text("kind"), w.text("relay"); }, 1), std::nullopt,
       "unknown variant `relay`, " + tags},
      {map([](CborWriter& w) { w.text("kind"), w.unsigned_int(0); }, 1), std::nullopt,
       "invalid type: integer `0`, expected str or bytes"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("host");
         w.text("kind"), w.text("host");
       }, 2),
       std::nullopt, "duplicate field `kind`"},
      {map([](CborWriter& w) {
         // The repeat is found although the kind, and with it the meaning of page_count, comes
         // only at the end.
         w.text("page_count"), w.unsigned_int(1);
         w.text("page_count"), w.unsigned_int(2);
         w.text("kind"), w.text("host");
       }, 3),
       std::nullopt, "duplicate field `page_count`"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("gateway");
         // A port has 16 bits and ends at 65535; a larger number is refused and not cut down.
         w.text("http_port"), w.unsigned_int(70000);
       }, 2),
       std::nullopt, "invalid value: integer `70000`, expected u16"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("gateway");
         w.text("http_port"), w.unsigned_int(8080);
         // page_count is a field of the host only, so for a gateway it is an unknown entry and is
         // skipped.
         w.text("page_count"), w.unsigned_int(3);
       }, 3),
       RoleState{RoleState::Gateway{8080, std::nullopt}}, ""},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("host");
         // 2^32 is one more than the largest 32-bit count, 4294967295.
         w.text("hosted_workspace_count"), w.unsigned_int(4294967296);
       }, 2),
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("gateway");
         // The index belongs to the variant: 0 is http_port here, while for a host it is
         // storage_pressure.
         w.unsigned_int(0), w.unsigned_int(443);
       }, 2),
       RoleState{RoleState::Gateway{443, std::nullopt}}, ""},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("host");
         // The id is parsed while reading, so a text of another form fails the whole record, and
         // the message quotes the text received.
         w.text("host_workspace_id"), w.text("urn:other:1");
       }, 2),
       std::nullopt,
       "invalid workspace_id: expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid> "
       "(got: urn:other:1)"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("host");
         // An index key must not be negative. This is an error, unlike an unknown key, which is
         // skipped.
         w.signed_int(-1), w.unsigned_int(1);
       }, 2),
       std::nullopt, "invalid type: integer `-1`, expected field identifier"},
      {map([](CborWriter& w) {
         w.text("kind"), w.text("zivurerav");
         // The nested map follows the rules of the metrics themselves: once storage_metrics is
         // present, all three of its fields are required.
         w.text("storage_metrics"), w.map_head(1), w.text("data_dir_bytes"), w.unsigned_int(1);
       }, 2),
       std::nullopt, "missing field `disk_free_bytes`"},
      {cbor([](CborWriter& w) {
         // In the array form the tag comes first and the fields follow in order. The metrics at
         // the end are optional and may be left off.
         w.array_head(3);
         w.text("zivurerav");
         w.unsigned_int(12);
         w.unsigned_int(4096);
       }),
       RoleState{RoleState::Zivurerav{12, 4096, std::nullopt}}, ""},
      {cbor([](CborWriter& w) {
         // The length in the message counts the elements after the tag: five in the array less the
         // tag gives 4, while the variant has three. The null is the place of the unset metrics.
         w.array_head(5);
         w.text("zivurerav");
         w.unsigned_int(12);
         w.unsigned_int(4096);
         w.null();
         w.unsigned_int(1);
       }),
       std::nullopt,
       "invalid length 4, expected struct variant RoleState::Zivurerav with 3 elements"},
      {cbor([](CborWriter& w) {
         // The tag may be a byte string in the array form too, and again the missing metrics read
         // as unset.
         w.array_head(2);
         w.bytes(test::bytes_of("gateway"));
         w.unsigned_int(80);
       }),
       RoleState{RoleState::Gateway{80, std::nullopt}}, ""},
      {hex("80"), std::nullopt, "missing field `kind`"},
      {hex("05"), std::nullopt, "invalid type: integer `5`, expected internally tagged enum RoleState"},
      {hex("a1 64 6b696e64"), std::nullopt, "Io(failed to fill whole buffer)"},
  };
  for (const auto& c : cases) {
    auto v = read_role(c.input);
    if (c.value) {
      // The ASSERT keeps the next line from reading the value of a failed result.
      ASSERT_TRUE(v.has_value()) << to_hex(c.input) << ": " << v.error().to_string();
      EXPECT_EQ(*v, *c.value) << to_hex(c.input);
    } else {
      EXPECT_EQ(outcome(v), c.error) << to_hex(c.input);
    }
  }
  // The tag as a byte string selects the variant, while a byte-string kind value is refused.
  const auto kind_bytes = hex("44 686f7374");
  // The same bytes that pick the host variant inside a role state are refused when a node kind is
  // read directly.
  CborReader bytes_kind(kind_bytes);
  EXPECT_EQ(outcome(decode_node_kind(bytes_kind)), "invalid type: bytes, expected enum");
}

TEST(RegionTable, LookUpAndFill) {
  // The count is fixed here, so adding or removing a region means changing this number too.
  EXPECT_EQ(FLY_REGION_DEFS.size(), 18u);
  struct Case {
    std::string_view code;
    std::optional<std::string_view> display;
  };
  // Upper and lower case do not matter, but the code must match in full: a trailing space or an
  // empty code finds no row.
  const Case cases[] = {
      {"ams", "Netherlands - Amsterdam"},
      {"GRU", "Brazil - S\xC3\xA3o Paulo"},
      {"Yyz", "Canada - Toronto"},
      {"xyz", std::nullopt},
      {"ams ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = fly_region_by_code(c.code);
    ASSERT_EQ(row.has_value(), c.display.has_value()) << c.code;
    if (row) EXPECT_EQ(row->display_name, *c.display);
  }
  // The result takes the spelling of the table, "iad", and not the one passed in.
  auto r = region_from_code("IAD", RegionSource::Platform).value();
  EXPECT_EQ(r, (Region{"iad", "US - VA - Ashburn", RegionSource::Platform}));
  // A code of sixteen letters gives no region at all.
  EXPECT_FALSE(region_from_code(std::string(16, 'a'), RegionSource::Explicit));

  // A code without a row still gets a display name, namely the code itself, so the name does not
  // stay empty.
  Region unknown{"zzz", "", RegionSource::GeoIp};
  fill_region_display_name(unknown);
  EXPECT_EQ(unknown.display_name, "zzz");
  // The row is found despite the capitals, but only the display name is filled in, in contrast to
  // region_from_code above, which also changes the code.
  Region known{"LHR", "", RegionSource::Hostname};
  fill_region_display_name(known);
  EXPECT_EQ(known.display_name, "UK - London Heathrow");
  EXPECT_EQ(known.code, "LHR");  // a code read keeps its spelling
}

}  // namespace
}  // namespace zinq::protocol::status_values_test
