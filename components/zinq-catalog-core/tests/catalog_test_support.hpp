#pragma once
// Helpers of the catalog store tests: a fixed store key, a scratch directory, the raw LMDB
// view of an environment (what an outside reader sees), and running a Debian python3 script.

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zinq/security/secret.hpp>

namespace zinq::catalog_core::test {

constexpr const char* kPython = "/usr/bin/python3";

inline std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
inline security::Secret32 test_key(std::uint8_t first = 1) {
  auto k = key_bytes(first);
  return security::Secret32(std::span<const std::uint8_t, 32>(k));
}
inline std::string key_hex(std::uint8_t first = 1) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key_bytes(first)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-catalog-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every (key, value) of `table` as LMDB itself stores them.
inline std::vector<std::pair<std::string, std::string>> raw_records(const std::filesystem::path& dir,
                                                                    const char* table) {
  std::vector<std::pair<std::string, std::string>> out;
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  if (mdb_env_open(env, dir.c_str(), MDB_RDONLY, 0600) != 0) {
    mdb_env_close(env);
    ADD_FAILURE() << "raw open failed at " << dir;
    return out;
  }
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi dbi = 0;
  if (mdb_dbi_open(txn, table, 0, &dbi) == 0) {
    MDB_cursor* c = nullptr;
    mdb_cursor_open(txn, dbi, &c);
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      out.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                       std::string(static_cast<char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(c);
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out;
}

// Changes one byte of the value stored under `raw_key`, as a file-level fault would.
inline void flip_value_byte(const std::filesystem::path& dir, const char* table,
                            const std::string& raw_key, std::size_t from_end) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, table, 0, &dbi), 0);
  MDB_val k{raw_key.size(), const_cast<char*>(raw_key.data())}, v{};
  ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
  std::string value(static_cast<char*>(v.mv_data), v.mv_size);
  value[value.size() - 1 - from_end] ^= 0x01;
  MDB_val nv{value.size(), value.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &nv, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::stringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

inline bool python_has(const std::string& modules) {
  if (!std::filesystem::exists(kPython)) return false;
  std::string command = std::string(kPython) + " -c 'import " + modules + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Runs a shell command; gives its exit status and standard output.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs `script` under /usr/bin/python3 with `args`; gives its exit status and output.
inline std::pair<int, std::string> run_python(const std::string& script, const std::string& args) {
  auto file = std::filesystem::temp_directory_path() /
              ("zinq-catalog-py-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(&script)) + ".py");
  std::ofstream(file) << script;
  auto result = run_command(std::string(kPython) + " " + file.string() + " " + args + " 2>&1");
  std::filesystem::remove(file);
  return result;
}

// The outside reader of a sealed record: opens the environment with python3-lmdb, derives the
// subkeys with python3-cryptography's HKDF, finds the record by its keyed BLAKE2b (hashlib),
// opens it with python3-nacl, and prints its id text and the cbor2 repr of its record.
inline const char* kDecryptScript = R"PY(
import sys, hashlib, lmdb, cbor2
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as open_
path, table, key_hex, ident = sys.argv[1:5]
key = bytes.fromhex(key_hex)
def sub(label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(key)
enc, mac = sub("zinq-catalog-enc-v1"), sub("zinq-catalog-keymac-v1")
stored = hashlib.blake2b(ident.encode(), digest_size=32, key=mac).digest()
env = lmdb.open(path, readonly=True, max_dbs=1, lock=False)
db = env.open_db(table.encode(), create=False)
with env.begin() as txn:
    value = txn.get(stored, db=db)
assert value is not None, "record not found"
assert value[0] == 1
ad = b"zinq-catalog-v1" + table.encode() + b"\0" + stored
plain = open_(value[25:], ad, value[1:25], enc)
n = int.from_bytes(plain[:4], "big")
print(plain[4:4 + n].decode())
print(repr(cbor2.loads(plain[4 + n:])))
)PY";

}  // namespace zinq::catalog_core::test

namespace zinq::catalog_core::test {

// HKDF-SHA256 (no salt) of `ikm_hex` under `label`, computed by python3-cryptography: the
// store key an outside reader derives from the node secret or the root workspace master key.
inline std::string outside_store_key(const std::string& ikm_hex, const std::string& label) {
  auto [status, out] = run_python(R"PY(
import sys
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
print(HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=sys.argv[2].encode()).derive(bytes.fromhex(sys.argv[1])).hex())
)PY",
                                  ikm_hex + " " + label);
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

}  // namespace zinq::catalog_core::test
