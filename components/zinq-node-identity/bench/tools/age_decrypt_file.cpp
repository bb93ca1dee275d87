// zinq-age-decrypt IDENTITY_FILE AGE_FILE: writes the plaintext of AGE_FILE to standard output,
// like `age -d -i IDENTITY_FILE AGE_FILE`. Used by bench/compare.sh.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zinq/node_identity/age.hpp>

namespace {

std::vector<std::uint8_t> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamsize size = in ? static_cast<std::streamsize>(in.tellg()) : 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size > 0 ? size : 0));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zinq::node_identity;
  if (argc != 3) {
    std::fputs("usage: zinq-age-decrypt IDENTITY_FILE AGE_FILE\n", stderr);
    return 2;
  }
  const auto key_text = read_all(argv[1]);
  auto identities = age::parse_identity_file(std::string(key_text.begin(), key_text.end()));
  if (!identities) {
    std::fprintf(stderr, "error: %s\n", identities.error().c_str());
    return 1;
  }
  auto plain = age::decrypt(read_all(argv[2]), *identities);
  if (!plain) {
    std::fprintf(stderr, "error: %s\n", plain.error().c_str());
    return 1;
  }
  std::fwrite(plain->data(), 1, plain->size(), stdout);
  return 0;
}
