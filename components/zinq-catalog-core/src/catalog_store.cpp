#include "zinq/catalog_core/catalog_store.hpp"

#include <lmdb.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include <zinq/fs/file_ops.hpp>
#include <zinq/telemetry/log.hpp>

#include "fault_seam.hpp"
#include "sealed_value.hpp"

namespace zinq::catalog_core {
namespace {

constexpr const char* kTarget = "zinq_catalog_core::store";
// The sentinel's stored key: a leading zero byte and a length no hashed key has.
constexpr std::array<std::uint8_t, 15> kSentinelKey = {0x00, 'z', 'i', 'n', 'q', '-', 'e', 'n',
                                                      'c',  '-', 'c', 'h', 'e', 'c', 'k'};
constexpr std::string_view kSentinelText = "zinq-enc-check";

std::string lmdb_text(int rc) { return mdb_strerror(rc); }

MDB_val as_val(std::span<const std::uint8_t> bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}
std::span<const std::uint8_t> as_span(const MDB_val& v) {
  return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size};
}

// Codes that say the files are not a store this program can use as it stands.
bool foreign_code(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ||
         rc == MDB_PAGE_NOTFOUND || rc == MDB_INCOMPATIBLE;
}

class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() { abort(); }
  int begin(MDB_env* env, unsigned flags) {
    int rc = detail::injected(flags & MDB_RDONLY ? "read_txn" : "write_txn");
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, flags, &txn_);
    if (rc != 0) txn_ = nullptr;
    return rc;
  }
  int commit() {
    int rc = detail::injected("commit");
    if (rc != 0) {
      abort();
      return rc;
    }
    rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }
  void abort() {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

}  // namespace

struct CatalogTable::State {
  std::filesystem::path directory;
  std::string table;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::unique_ptr<detail::SealingKeys> keys;
  std::optional<std::chrono::steady_clock::time_point> last_flush;
  // `syncing` is set while a sync handed to another thread has not ended; `sync_again` says a
  // sync fell due meanwhile, which that thread then runs before it lets go of the flag.
  std::mutex sync_mu;
  std::condition_variable sync_ended;
  bool syncing = false;
  bool sync_again = false;

  // Blocks the thread that drops the last table until a sync queued or running elsewhere has
  // ended (or its job was destroyed unrun). On the pool that runs those syncs, a table must not
  // be dropped: the thread would wait for a job queued behind itself.
  ~State() {
    {
      // The environment stays open until the background sync is done with it.
      std::unique_lock lock(sync_mu);
      sync_ended.wait(lock, [this] { return !syncing; });
    }
    if (env != nullptr) {
      mdb_env_sync(env, 1);
      mdb_env_close(env);
    }
  }

  std::array<std::uint8_t, detail::kStoredKey> stored_key(std::string_view text) const {
    return detail::stored_key_of(*keys, text);
  }
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> stored, std::string_view text,
                                 std::span<const std::uint8_t> record) const {
    return detail::seal_value(*keys, table, stored, text, record);
  }
  std::expected<CatalogRecord, std::string> open(std::span<const std::uint8_t> stored,
                                                 std::span<const std::uint8_t> value) const {
    return detail::open_value(*keys, table, stored, value);
  }
};

namespace {

// Forces the environment's committed writes to disk (it is opened without syncing its commits).
int sync_env(CatalogTable::State& state) {
  int rc = detail::injected("sync");
  if (rc == 0) rc = mdb_env_sync(state.env, 1);
  return rc;
}

}  // namespace

std::string NodeCatalogStoreError::to_string() const {
  switch (kind_) {
    case Kind::StoreOpen:
      return "discovery store open failed: " + text_;
    case Kind::StoreTransaction:
      return "discovery store transaction failed: " + text_;
    case Kind::Codec:
      return "discovery store codec error: " + text_;
    case Kind::NativeMdns:
      break;
  }
  return "native mDNS error: " + text_;
}

std::string NodeCatalogStoreError::debug() const {
  static constexpr std::array<const char*, 4> names = {"StoreOpen", "StoreTransaction", "Codec",
                                                       "NativeMdns"};
  std::string out = names[static_cast<std::size_t>(kind_)];
  out += "(\"";
  for (char c : text_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

CatalogTable::CatalogTable(std::unique_ptr<State> state) : state_(std::move(state)) {}
CatalogTable::~CatalogTable() = default;

const std::filesystem::path& CatalogTable::directory() const { return state_->directory; }
const std::string& CatalogTable::table_name() const { return state_->table; }

std::expected<std::vector<CatalogRecord>, std::string> CatalogTable::load_all() const {
  Txn txn;
  if (int rc = txn.begin(state_->env, MDB_RDONLY); rc != 0) {
    return std::unexpected("read transaction failed: " + lmdb_text(rc));
  }
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), state_->dbi, &cursor); rc != 0) {
    return std::unexpected("iterator creation failed: " + lmdb_text(rc));
  }
  std::vector<CatalogRecord> out;
  if (MDB_stat stat{}; mdb_stat(txn.get(), state_->dbi, &stat) == 0) out.reserve(stat.ms_entries);
  std::string failure;
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == 0) {
    const auto stored = as_span(k);
    if (!std::ranges::equal(stored, kSentinelKey)) {
      auto record = state_->open(stored, as_span(v));
      if (!record) {
        failure = record.error();
        break;
      }
      if (!std::ranges::equal(state_->stored_key(record->key), stored)) {
        failure = "record key does not match its stored key";
        break;
      }
      out.push_back(std::move(*record));
    }
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  if (failure.empty() && rc != MDB_NOTFOUND) failure = lmdb_text(rc);
  mdb_cursor_close(cursor);
  if (!failure.empty()) return std::unexpected("iterator step failed: " + failure);
  // The id texts are unique (each has its own stored key), so the order is fully determined.
  std::ranges::sort(out, {}, &CatalogRecord::key);
  return out;
}

std::expected<void, std::string> CatalogTable::put(std::string_view key,
                                                   std::span<const std::uint8_t> value) {
  const Write write{key, value};
  return put_batch(std::span(&write, 1));
}

std::expected<void, std::string> CatalogTable::put_batch(std::span<const Write> writes) {
  return write_batch(writes, {});
}

std::expected<void, std::string> CatalogTable::write_batch(
    std::span<const Write> writes, std::span<const std::string_view> erasures) {
  if (writes.empty() && erasures.empty()) return {};
  Txn txn;
  if (int rc = txn.begin(state_->env, 0); rc != 0) {
    return std::unexpected("write transaction failed: " + lmdb_text(rc));
  }
  // The batch's nonces come from one seed drawn from the system's random source: a draw per
  // record was a system call per record. Each record still has 24 unpredictable bytes of its
  // own.
  std::vector<std::uint8_t> nonces(detail::kNonce * writes.size());
  {
    std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf_deterministic(nonces.data(), nonces.size(), seed.data());
    sodium_memzero(seed.data(), seed.size());
  }
  // Any failure returns with the transaction still open: the Txn aborts it, and nothing of the
  // batch reaches the table.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& write = writes[i];
    const auto stored = state_->stored_key(write.key);
    // Sealed straight into the page LMDB reserves for the value, not into a buffer of its own
    // that the put would copy.
    MDB_val k = as_val(stored);
    MDB_val v{detail::sealed_size(write.key, write.value), nullptr};
    int rc = detail::injected("put");
    if (rc == 0) rc = mdb_put(txn.get(), state_->dbi, &k, &v, MDB_RESERVE);
    if (rc != 0) {
      return std::unexpected("put failed for " + std::string(write.key) + ": " + lmdb_text(rc));
    }
    const std::span<const std::uint8_t, detail::kNonce> nonce(nonces.data() + i * detail::kNonce,
                                                              detail::kNonce);
    detail::seal_into(*state_->keys, state_->table, stored, write.key, write.value, nonce,
                      {static_cast<std::uint8_t*>(v.mv_data), v.mv_size});
  }
  for (const std::string_view key : erasures) {
    const auto stored = state_->stored_key(key);
    MDB_val k = as_val(stored);
    int rc = detail::injected("delete");
    if (rc == 0) rc = mdb_del(txn.get(), state_->dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) {
      return std::unexpected("delete failed for " + std::string(key) + ": " + lmdb_text(rc));
    }
  }
  if (int rc = txn.commit(); rc != 0) return std::unexpected("commit failed: " + lmdb_text(rc));
  return {};
}

std::expected<bool, std::string> CatalogTable::erase(std::string_view key) {
  Txn txn;
  if (int rc = txn.begin(state_->env, 0); rc != 0) {
    return std::unexpected("write transaction failed: " + lmdb_text(rc));
  }
  const auto stored = state_->stored_key(key);
  MDB_val k = as_val(stored);
  int rc = mdb_del(txn.get(), state_->dbi, &k, nullptr);
  const bool existed = rc == 0;
  if (rc != 0 && rc != MDB_NOTFOUND) {
    return std::unexpected("delete failed for " + std::string(key) + ": " + lmdb_text(rc));
  }
  if (rc = txn.commit(); rc != 0) return std::unexpected("commit failed: " + lmdb_text(rc));
  return existed;
}

std::expected<bool, std::string> CatalogTable::update(std::string_view key, const Change& change) {
  Txn txn;
  if (int rc = txn.begin(state_->env, 0); rc != 0) {
    return std::unexpected("write transaction failed: " + lmdb_text(rc));
  }
  const auto stored = state_->stored_key(key);
  MDB_val k = as_val(stored), v{};
  int rc = mdb_get(txn.get(), state_->dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected("get failed for " + std::string(key) + ": " + lmdb_text(rc));
  auto record = state_->open(stored, as_span(v));
  if (!record) return std::unexpected("get failed for " + std::string(key) + ": " + record.error());
  auto changed = change(record->value);
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto sealed = state_->seal(stored, key, *changed);
  MDB_val nv = as_val(sealed);
  if (rc = mdb_put(txn.get(), state_->dbi, &k, &nv, 0); rc != 0) {
    return std::unexpected("put failed for " + std::string(key) + ": " + lmdb_text(rc));
  }
  if (rc = txn.commit(); rc != 0) return std::unexpected("commit failed: " + lmdb_text(rc));
  return true;
}

std::expected<bool, std::string> CatalogTable::flush(std::chrono::steady_clock::duration interval) {
  const auto now = std::chrono::steady_clock::now();
  if (state_->last_flush && now - *state_->last_flush < interval) return false;
  state_->last_flush = now;
  if (int rc = sync_env(*state_); rc != 0) {
    return std::unexpected("sync failed: " + lmdb_text(rc));
  }
  return true;
}

namespace {

// Held by the background sync's job. It holds the table's flag once `claim` took it; the job's
// last sync (run to its end or the job destroyed unrun) lets it go, so that the table can close.
class SyncInFlight {
 public:
  explicit SyncInFlight(CatalogTable::State* state) : state_(state) {}
  SyncInFlight(const SyncInFlight&) = delete;
  SyncInFlight& operator=(const SyncInFlight&) = delete;
  ~SyncInFlight() {
    if (!held_) return;
    // Destroyed unrun: a sync owed to a later write is left to the next one due, or the close.
    std::lock_guard lock(state_->sync_mu);
    state_->syncing = false;
    state_->sync_again = false;
    state_->sync_ended.notify_all();
  }
  // Takes the flag, or, with a sync in flight, asks that one to sync once more (false).
  bool claim() {
    std::lock_guard lock(state_->sync_mu);
    if (state_->syncing) {
      state_->sync_again = true;
      return false;
    }
    state_->syncing = true;
    held_ = true;
    return true;
  }
  void run() {
    for (;;) {
      if (int rc = sync_env(*state_); rc != 0) {
        ZINQ_WARN(kTarget, "catalog store sync failed",
                  telemetry::field("path", fs::display_path(state_->directory)),
                  telemetry::field("error", lmdb_text(rc)));
      }
      std::lock_guard lock(state_->sync_mu);
      if (state_->sync_again) {
        state_->sync_again = false;
        continue;
      }
      // Let go under the lock that a due write checks: it either saw the flag (and its sync
      // was run above) or finds it clear and starts its own. The table may close at once.
      state_->syncing = false;
      held_ = false;
      state_->sync_ended.notify_all();
      return;
    }
  }

 private:
  CatalogTable::State* state_;
  bool held_ = false;
};

}  // namespace

bool CatalogTable::flush_in_background(const Post& post,
                                       std::chrono::steady_clock::duration interval) {
  const auto now = std::chrono::steady_clock::now();
  if (state_->last_flush && now - *state_->last_flush < interval) return false;
  // Made before the flag is taken: once taken, only the job lets go of it (its last sync, or
  // its destruction unrun).
  auto job = std::make_shared<SyncInFlight>(state_.get());
  state_->last_flush = now;
  if (!job->claim()) return false;
  post([job = std::move(job)] { job->run(); });
  return true;
}

std::expected<std::shared_ptr<CatalogTable>, CatalogOpenFailure> open_encrypted_catalog_env(
    const std::filesystem::path& directory, const security::Secret32& key, std::string_view table,
    std::size_t map_size, unsigned max_tables) {
  auto fail = [](std::string text, bool foreign = false) {
    return std::unexpected(CatalogOpenFailure{std::move(text), foreign});
  };
  const std::string shown = fs::display_path(directory);
  if (sodium_init() < 0) return fail("failed to open LMDB at " + shown + ": libsodium unavailable");
  auto state = std::make_unique<CatalogTable::State>();
  state->directory = directory;
  state->table = std::string(table);
  state->keys = std::make_unique<detail::SealingKeys>(key);
  if (!state->keys->ok()) return fail("failed to open LMDB at " + shown + ": out of locked memory");

  int rc = mdb_env_create(&state->env);
  if (rc != 0) {
    state->env = nullptr;
    return fail("failed to open LMDB at " + shown + ": " + lmdb_text(rc));
  }
  mdb_env_set_mapsize(state->env, map_size);
  mdb_env_set_maxdbs(state->env, max_tables);
  rc = detail::injected("env_open");
  if (rc == 0) rc = mdb_env_open(state->env, directory.c_str(), MDB_NOSYNC, 0600);
  if (rc != 0) {
    mdb_env_close(state->env);
    state->env = nullptr;
    return fail("failed to open LMDB at " + shown + ": " + lmdb_text(rc), foreign_code(rc));
  }

  Txn txn;
  if (rc = txn.begin(state->env, 0); rc != 0) {
    return fail("failed to begin write transaction: " + lmdb_text(rc), foreign_code(rc));
  }
  const std::string name(table);
  rc = detail::injected("dbi_open");
  if (rc == 0) rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &state->dbi);
  if (rc != 0) return fail("failed to create database: " + lmdb_text(rc), foreign_code(rc));

  // The sentinel: written into an empty table, checked in any other.
  MDB_val sk = as_val(kSentinelKey), sv{};
  rc = mdb_get(txn.get(), state->dbi, &sk, &sv);
  if (rc == 0) {
    auto check = state->open(kSentinelKey, as_span(sv));
    if (!check || check->key != kSentinelText || !check->value.empty()) {
      return fail("catalog store is sealed with another key", true);
    }
  } else if (rc == MDB_NOTFOUND) {
    MDB_stat stat{};
    if (rc = mdb_stat(txn.get(), state->dbi, &stat); rc != 0) {
      return fail("failed to create database: " + lmdb_text(rc), foreign_code(rc));
    }
    // Our layout keeps nothing in the main table but the one named table.
    MDB_dbi main_dbi = 0;
    MDB_stat main_stat{};
    if (rc = mdb_dbi_open(txn.get(), nullptr, 0, &main_dbi); rc == 0) {
      rc = mdb_stat(txn.get(), main_dbi, &main_stat);
    }
    if (rc != 0) return fail("failed to create database: " + lmdb_text(rc), foreign_code(rc));
    if (stat.ms_entries != 0 || main_stat.ms_entries > 1) {
      return fail("catalog store holds records of an older format", true);
    }
    auto sealed = state->seal(kSentinelKey, kSentinelText, {});
    MDB_val nv = as_val(sealed);
    if (rc = mdb_put(txn.get(), state->dbi, &sk, &nv, 0); rc != 0) {
      return fail("failed to create database: " + lmdb_text(rc), foreign_code(rc));
    }
  } else {
    return fail("failed to create database: " + lmdb_text(rc), foreign_code(rc));
  }
  if (rc = txn.commit(); rc != 0) {
    return fail("failed to commit database creation: " + lmdb_text(rc), foreign_code(rc));
  }
  // The sentinel write reaches the disk before anything depends on it.
  mdb_env_sync(state->env, 1);
  ZINQ_INFO(kTarget, "encrypted catalog LMDB store opened", telemetry::field("path", shown),
            telemetry::field("db_name", name));
  return std::make_shared<CatalogTable>(std::move(state));
}

std::expected<std::shared_ptr<CatalogTable>, std::string> open_catalog_store(
    const std::filesystem::path& directory, const security::Secret32& key, std::string_view table,
    std::size_t map_size, unsigned max_tables) {
  const std::string shown = fs::display_path(directory);
  auto make_dir = [&]() -> std::error_code {
    std::error_code ec;
    if (std::filesystem::is_directory(directory, ec)) return {};
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), ec);
    if (ec) return ec;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::generic_category());
    }
    return {};
  };
  if (auto ec = make_dir()) {
    return std::unexpected("failed to create directory " + shown + ": " + ec.message());
  }
  auto first = open_encrypted_catalog_env(directory, key, table, map_size, max_tables);
  if (first) return std::move(*first);
  if (!first.error().foreign) return std::unexpected(std::move(first.error().text));

  ZINQ_WARN(kTarget, "migrating catalog store to encrypted format — clearing old data",
            telemetry::field("path", shown), telemetry::field("error", first.error().text));
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  if (auto ec = make_dir()) {
    return std::unexpected("failed to recreate directory " + shown + ": " + ec.message());
  }
  auto second = open_encrypted_catalog_env(directory, key, table, map_size, max_tables);
  if (second) return std::move(*second);
  return std::unexpected(std::move(second.error().text));
}

}  // namespace zinq::catalog_core
