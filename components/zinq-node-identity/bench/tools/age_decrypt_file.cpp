// zinq-age-decrypt IDENTITY_FILE AGE_FILE: writes the plaintext of AGE_FILE to standard output
// chunk by chunk, like `age -d -i IDENTITY_FILE AGE_FILE`. Used by bench/compare.sh.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <zinq/node_identity/age.hpp>

int main(int argc, char** argv) {
  using namespace zinq::node_identity;
  if (argc != 3) {
    std::fputs("usage: zinq-age-decrypt IDENTITY_FILE AGE_FILE\n", stderr);
    return 2;
  }
  std::ifstream key_in(argv[1], std::ios::binary);
  std::stringstream key_text;
  key_text << key_in.rdbuf();
  // A key file that cannot be opened leaves the text empty, and since the parser requires at least
  // one identity, that case also ends here with exit status 1.
  auto identities = age::parse_identity_file(key_text.str());
  if (!identities) {
    std::fprintf(stderr, "error: %s\n", identities.error().c_str());
    return 1;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file skips it and passes a null pointer with size
  // 0; null differs from MAP_FAILED and goes on to decrypt_to.
  void* mapped = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  // Each piece is written during the callback because its span is valid only then. A later chunk
  // can still fail after earlier ones were written, so a reader must discard the output when the
  // exit status is 1.
  auto done = age::decrypt_to({static_cast<const std::uint8_t*>(mapped), size}, *identities,
                              [](std::span<const std::uint8_t> piece) {
                                std::fwrite(piece.data(), 1, piece.size(), stdout);
                              });
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
