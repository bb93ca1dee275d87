#include "zinq/zivurerav/metadata_index.hpp"

#include <lmdb.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <zinq/fs/file_ops.hpp>

#include "zinq/zivurerav/packfile.hpp"

#include <fmt/format.h>

namespace zinq::zivurerav {
namespace {

std::string lmdb_text(int rc) { return mdb_strerror(rc); }

MDB_val as_val(std::span<const std::uint8_t> bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

std::span<const std::uint8_t> as_span(const MDB_val& v) {
  return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size};
}

// Pending accesses of this many keys are written in a transaction of their own.
constexpr std::size_t kMaxPendingTouches = 4096;

// A read-only transaction that aborts itself.
class ReadTxn {
 public:
  ReadTxn() = default;
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int begin(MDB_env* env) {
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_);
    if (rc == MDB_MAP_RESIZED) {
      // Another process grew the map: adopt its size and try once more.
      mdb_env_set_mapsize(env, 0);
      rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_);
    }
    if (rc != 0) txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Accesses counted since the last write of the index, per key.
struct PendingTouch {
  std::uint64_t count = 0;
  Instant last{};
};

// Adds the accesses not yet written to a record read from the database.
void merge_touch(const std::unordered_map<std::string, PendingTouch>& touches,
                 std::span<const std::uint8_t> key, CustodyMetadata& record) {
  auto it = touches.find(std::string(key.begin(), key.end()));
  if (it == touches.end()) return;
  record.access_count += it->second.count;
  record.last_accessed = std::max(record.last_accessed, it->second.last);
}

// Records in their stored form; `records` point into `values`.
struct EncodedRecords {
  std::vector<std::vector<std::uint8_t>> values;
  std::vector<EncodedRecord> records;
};

EncodedRecords encode_records(std::span<const KeyedRecord> records) {
  EncodedRecords encoded;
  encoded.values.reserve(records.size());
  encoded.records.reserve(records.size());
  for (const KeyedRecord& r : records) {
    encoded.values.push_back(encode_custody_metadata(r.record));
    encoded.records.push_back({r.key, encoded.values.back()});
  }
  return encoded;
}

}  // namespace

struct MetadataIndex::Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  // Gets count their accesses here instead of paying a disk flush each; the counts join the
  // next write transaction of the index, or a flush of their own when many have gathered, at
  // compaction, or when the index closes.
  std::unordered_map<std::string, PendingTouch> touches;

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (!env) return;
    if (!touches.empty()) (void)flush_touches();
    mdb_env_close(env);
  }

  // Writes the pending accesses of every key not in `skip` (keys the same transaction
  // rewrites or deletes, whose counts start again). Answers an LMDB code.
  int apply_touches(MDB_txn* txn, const std::unordered_set<std::string>& skip) {
    for (const auto& [key, touch] : touches) {
      if (skip.contains(key)) continue;
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
      int rc = mdb_get(txn, dbi, &k, &v);
      if (rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) continue;
      if (rc != 0) return rc;
      auto record = decode_custody_metadata(as_span(v));
      if (!record) continue;  // left as it is; reading it fails on its own
      record->access_count += touch.count;
      record->last_accessed = std::max(record->last_accessed, touch.last);
      std::vector<std::uint8_t> bytes = encode_custody_metadata(*record);
      MDB_val value = as_val(bytes);
      if (rc = mdb_put(txn, dbi, &k, &value, 0); rc != 0) return rc;
    }
    return 0;
  }

  [[nodiscard]] StoreResult<void> flush_touches() {
    auto written = write([&](MDB_txn* txn) -> StoreResult<int> { return apply_touches(txn, {}); },
                         false);
    if (written) touches.clear();
    return written;
  }

  [[nodiscard]] StoreResult<void> grow() {
    MDB_envinfo info{};
    mdb_env_info(env, &info);
    int rc = mdb_env_set_mapsize(env, info.me_mapsize * 2);
    if (rc != 0) return std::unexpected(ZivureravError::Write{lmdb_text(rc)});
    return {};
  }

  // Runs `body` in a write transaction and commits. `body` answers an LMDB code, or an error
  // that aborts the transaction as it is. A full map grows the map and runs `body` again, so
  // `body` must only write through the transaction it is given. `durable` forces the commit
  // to disk before returning.
  template <class Body>
  [[nodiscard]] StoreResult<void> write(Body&& body, bool durable) {
    for (;;) {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env, nullptr, 0, &txn);
      if (rc != 0) return std::unexpected(ZivureravError::Write{lmdb_text(rc)});
      StoreResult<int> status = body(txn);
      if (!status) {
        mdb_txn_abort(txn);
        return std::unexpected(status.error());
      }
      rc = *status;
      if (rc == 0) {
        rc = mdb_txn_commit(txn);  // frees the transaction whatever it answers
      } else {
        mdb_txn_abort(txn);
      }
      if (rc == MDB_MAP_FULL) {
        if (auto grown = grow(); !grown) return grown;
        continue;
      }
      if (rc != 0) return std::unexpected(ZivureravError::Write{lmdb_text(rc)});
      if (durable) {
        rc = mdb_env_sync(env, 1);
        if (rc != 0) return std::unexpected(ZivureravError::Write{lmdb_text(rc)});
      }
      return {};
    }
  }

  // Visits every (key, value) in key order inside one read transaction.
  template <class Visit>
  [[nodiscard]] StoreResult<void> scan(Visit&& visit) const {
    ReadTxn txn;
    if (int rc = txn.begin(env); rc != 0) {
      return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
    }
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn.get(), dbi, &cursor); rc != 0) {
      return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
    }
    MDB_val key{}, value{};
    int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    StoreResult<void> result;
    while (rc == 0) {
      result = visit(as_span(key), as_span(value));
      if (!result) break;
      rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    if (!result) return result;
    if (rc != MDB_NOTFOUND) return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
    return {};
  }
};

MetadataIndex::MetadataIndex(std::unique_ptr<Env> env) : env_(std::move(env)) {}
MetadataIndex::MetadataIndex(MetadataIndex&&) noexcept = default;
MetadataIndex& MetadataIndex::operator=(MetadataIndex&&) noexcept = default;
MetadataIndex::~MetadataIndex() = default;

StoreResult<MetadataIndex> MetadataIndex::open(const std::filesystem::path& workspace_dir) {
  const std::filesystem::path dir = workspace_dir / kMetadataDirName;
  const bool existed = fs::blocking::fs_exists(dir);
  if (auto made = fs::blocking::fs_create_dir_all(dir); !made) {
    return std::unexpected(ZivureravError::StoreOpen{
        fmt::format("failed to create {}: {}", fs::display_path(dir), made.error().detail)});
  }
  auto env = std::make_unique<Env>();
  auto fail = [](int rc) {
    return std::unexpected(ZivureravError::StoreOpen{lmdb_text(rc)});
  };
  if (int rc = mdb_env_create(&env->env); rc != 0) {
    env->env = nullptr;
    return fail(rc);
  }
  if (int rc = mdb_env_set_maxdbs(env->env, 1); rc != 0) return fail(rc);
  // No map size before opening: an existing environment keeps the size it has grown to.
  // MDB_NOTLS: the owner may call from a different pool thread each time.
  // MDB_NOMETASYNC: commits stay atomic; the writes that must be durable sync explicitly.
  const std::string path = dir.string();
  if (int rc = mdb_env_open(env->env, path.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0644); rc != 0) {
    return fail(rc);
  }
  MDB_envinfo info{};
  mdb_env_info(env->env, &info);
  if (info.me_mapsize < kInitialMapSize) {
    if (int rc = mdb_env_set_mapsize(env->env, kInitialMapSize); rc != 0) return fail(rc);
  }
  auto created = env->write(
      [&](MDB_txn* txn) -> StoreResult<int> {
        return mdb_dbi_open(txn, kBlocksDbName, MDB_CREATE, &env->dbi);
      },
      true);
  if (!created) {
    return std::unexpected(ZivureravError::StoreOpen{
        std::visit([](const auto& v) { return v.detail; }, created.error().value)});
  }
  // LMDB syncs its files but not the directory that names them: until the directory is synced
  // a power cut may leave no index at all, whatever was committed to it. The same holds for
  // the entry "metadata" when this open made it.
  if (auto synced = sync_directory(dir); !synced) {
    return std::unexpected(ZivureravError::StoreOpen{synced.error().to_string()});
  }
  if (!existed) {
    if (auto synced = sync_directory(workspace_dir); !synced) {
      return std::unexpected(ZivureravError::StoreOpen{synced.error().to_string()});
    }
  }
  return MetadataIndex(std::move(env));
}

StoreResult<std::uint64_t> MetadataIndex::count_on_disk(
    const std::filesystem::path& workspace_dir) {
  const std::filesystem::path dir = workspace_dir / kMetadataDirName;
  if (!fs::blocking::fs_exists(dir / "data.mdb")) return 0;
  Env env;
  auto fail = [](int rc) { return std::unexpected(ZivureravError::Read{lmdb_text(rc)}); };
  if (int rc = mdb_env_create(&env.env); rc != 0) {
    env.env = nullptr;
    return fail(rc);
  }
  if (int rc = mdb_env_set_maxdbs(env.env, 1); rc != 0) return fail(rc);
  const std::string path = dir.string();
  if (int rc = mdb_env_open(env.env, path.c_str(), MDB_NOTLS | MDB_RDONLY, 0644); rc != 0) {
    return fail(rc);
  }
  ReadTxn txn;
  if (int rc = txn.begin(env.env); rc != 0) return fail(rc);
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(txn.get(), kBlocksDbName, 0, &dbi);
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0) return fail(rc);
  MDB_stat stat{};
  if (rc = mdb_stat(txn.get(), dbi, &stat); rc != 0) return fail(rc);
  return stat.ms_entries;
}

StoreResult<std::optional<CustodyMetadata>> MetadataIndex::meta_get(
    std::span<const std::uint8_t> key) const {
  ReadTxn txn;
  if (int rc = txn.begin(env_->env); rc != 0) {
    return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
  }
  MDB_val k = as_val(key), v{};
  int rc = mdb_get(txn.get(), env_->dbi, &k, &v);
  // A key LMDB cannot hold (empty, or past its size limit) is simply not there.
  if (rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) return std::nullopt;
  if (rc != 0) return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
  auto record = decode_custody_metadata(as_span(v));
  if (!record) return std::unexpected(record.error());
  merge_touch(env_->touches, key, *record);
  return std::optional<CustodyMetadata>(std::move(*record));
}

StoreResult<void> MetadataIndex::meta_put(std::span<const std::uint8_t> key,
                                          const CustodyMetadata& record) {
  KeyedRecord one{{key.begin(), key.end()}, record};
  return meta_put_many(std::span<const KeyedRecord>(&one, 1));
}

StoreResult<void> MetadataIndex::meta_put_many(std::span<const KeyedRecord> records) {
  auto written = meta_put_many(records, {});
  if (!written) return std::unexpected(written.error());
  return {};
}

StoreResult<bool> MetadataIndex::meta_put_many(std::span<const KeyedRecord> records,
                                               const std::function<bool()>& ready) {
  const EncodedRecords encoded = encode_records(records);
  return meta_put_encoded(encoded.records, ready);
}

StoreResult<bool> MetadataIndex::meta_put_encoded(std::span<const EncodedRecord> records,
                                                  const std::function<bool()>& ready) {
  // Key order: neighbouring records share their path down the tree, and a later record of a
  // key replaces an earlier one (the sort keeps their order; the last one is put).
  auto key_less = [](const EncodedRecord* a, const EncodedRecord* b) {
    return std::lexicographical_compare(a->key.begin(), a->key.end(), b->key.begin(),
                                        b->key.end());
  };
  auto key_equal = [](const EncodedRecord* a, const EncodedRecord* b) {
    return std::equal(a->key.begin(), a->key.end(), b->key.begin(), b->key.end());
  };
  std::vector<const EncodedRecord*> order;
  order.reserve(records.size());
  for (const EncodedRecord& r : records) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), key_less);
  std::vector<const EncodedRecord*> last;
  last.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && key_equal(order[i + 1], order[i])) continue;
    last.push_back(order[i]);
  }
  // A transaction copies every page it changes, and the pages it frees are reused only two
  // transactions later: one transaction of tens of thousands of scattered keys would copy
  // nearly the whole tree and leave the file twice its size for good. Large batches therefore
  // commit in slices; each slice's data is forced to disk with its commit, and only the last
  // one also forces its meta page, after which the whole batch is durable. A failure leaves
  // the slices before it, whole records that nothing acknowledged yet.
  const std::span<const EncodedRecord* const> all(last);
  for (std::size_t begin = 0; begin < all.size() || begin == 0; begin += kRecordsPerCommit) {
    const std::size_t end = std::min(all.size(), begin + kRecordsPerCommit);
    auto slice = all.subspan(begin, end - begin);
    bool abandoned = false;
    auto written = write_records(slice, {}, /*durable=*/end == all.size(),
                                 begin == 0 && ready ? &ready : nullptr, &abandoned);
    if (abandoned) return false;
    if (!written) return std::unexpected(written.error());
    if (end == all.size()) break;
  }
  return true;
}

StoreResult<void> MetadataIndex::meta_update(std::span<const std::uint8_t> key) {
  // A key without a record gathers nothing: its count is dropped when written.
  PendingTouch& touch = env_->touches[std::string(key.begin(), key.end())];
  touch.count += 1;
  touch.last = std::max(touch.last, now_utc());
  if (env_->touches.size() >= kMaxPendingTouches) return env_->flush_touches();
  return {};
}

StoreResult<void> MetadataIndex::flush_touches() { return env_->flush_touches(); }

StoreResult<bool> MetadataIndex::meta_lookup(std::span<const std::uint8_t> key) const {
  auto record = meta_get(key);
  if (!record) return std::unexpected(record.error());
  return record->has_value() && (*record)->status.is_live();
}

StoreResult<std::uint64_t> MetadataIndex::meta_scan_all() const {
  ReadTxn txn;
  if (int rc = txn.begin(env_->env); rc != 0) {
    return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
  }
  MDB_stat stat{};
  if (int rc = mdb_stat(txn.get(), env_->dbi, &stat); rc != 0) {
    return std::unexpected(ZivureravError::Read{lmdb_text(rc)});
  }
  return stat.ms_entries;
}

StoreResult<std::vector<KeyedRecord>> MetadataIndex::meta_list_all() const {
  std::vector<KeyedRecord> out;
  auto scanned = env_->scan([&](std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> value) -> StoreResult<void> {
    auto record = decode_custody_metadata(value);
    if (!record) return std::unexpected(record.error());
    merge_touch(env_->touches, key, *record);
    out.push_back({{key.begin(), key.end()}, std::move(*record)});
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return out;
}

StoreResult<DecodableRecords> MetadataIndex::meta_list_decodable() const {
  DecodableRecords out;
  auto scanned = env_->scan([&](std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> value) -> StoreResult<void> {
    auto record = decode_custody_metadata(value);
    if (!record) {
      if (out.undecodable.empty()) out.first_error = record.error().to_string();
      out.undecodable.emplace_back(key.begin(), key.end());
      return {};
    }
    merge_touch(env_->touches, key, *record);
    out.records.push_back({{key.begin(), key.end()}, std::move(*record)});
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return out;
}

StoreResult<std::vector<KeyedRecord>> MetadataIndex::meta_list_packfile(
    std::uint32_t segment_id) const {
  auto all = meta_list_all();
  if (!all) return all;
  std::erase_if(*all, [&](const KeyedRecord& r) {
    return r.record.pack_location.packfile_id != segment_id;
  });
  return all;
}

StoreResult<void> MetadataIndex::meta_apply_batch(
    std::span<const KeyedRecord> writes, std::span<const std::vector<std::uint8_t>> deletes) {
  const EncodedRecords encoded = encode_records(writes);
  std::vector<const EncodedRecord*> order;
  order.reserve(encoded.records.size());
  for (const EncodedRecord& w : encoded.records) order.push_back(&w);
  return write_records(order, deletes, true, nullptr, nullptr);
}

StoreResult<void> MetadataIndex::write_records(
    std::span<const EncodedRecord* const> writes,
    std::span<const std::vector<std::uint8_t>> deletes, bool durable,
    const std::function<bool()>* ready, bool* abandoned) {
  // Pending accesses of keys this transaction rewrites or deletes start again.
  std::unordered_set<std::string> replaced;
  if (!env_->touches.empty()) {
    for (const EncodedRecord* w : writes) replaced.emplace(w->key.begin(), w->key.end());
    for (const auto& key : deletes) replaced.emplace(key.begin(), key.end());
  }
  auto written = env_->write(
      [&](MDB_txn* txn) -> StoreResult<int> {
        if (int rc = env_->apply_touches(txn, replaced); rc != 0) return rc;
        for (std::size_t i = 0; i < writes.size(); ++i) {
          MDB_val k = as_val(writes[i]->key), v = as_val(writes[i]->value);
          if (int rc = mdb_put(txn, env_->dbi, &k, &v, 0); rc != 0) return rc;
        }
        for (const auto& key : deletes) {
          MDB_val k = as_val(key);
          int rc = mdb_del(txn, env_->dbi, &k, nullptr);
          if (rc != 0 && rc != MDB_NOTFOUND) return rc;
        }
        if (ready && !(*ready)()) {
          *abandoned = true;
          return std::unexpected(ZivureravError::Write{"abandoned before commit"});
        }
        return 0;
      },
      durable);
  if (written) env_->touches.clear();
  return written;
}

std::uint64_t MetadataIndex::map_size() const {
  MDB_envinfo info{};
  mdb_env_info(env_->env, &info);
  return info.me_mapsize;
}

}  // namespace zinq::zivurerav
