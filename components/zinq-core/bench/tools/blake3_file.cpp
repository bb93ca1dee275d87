// Hashes one file the way a command-line hasher would (read it, hash it once, print the hex
// digest), so that bench/compare.sh can time it beside b3sum on equal terms. Reads through a
// reused 1 MiB buffer: on the virtual machines we run on, mapping a large file costs more
// page-table work than copying it out of the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "zinq/core/blake3.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  zinq::core::Blake3Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror(argv[1]);
      return 1;
    }
    hasher.update(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  for (std::uint8_t b : hasher.finalize()) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
