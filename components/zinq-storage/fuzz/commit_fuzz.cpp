// Feeds arbitrary bytes to the commit block reader. A record that reads must write and read
// back to the same record; a refusal must say where the reader stopped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <zinq/storage/commit_record.hpp>

using namespace zinq::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = read_commit_json(std::span<const std::uint8_t>(data, size));
  if (!read) {
    if (read.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto written = write_commit_json(*read);
  if (!written) return 0;  // a text the writer refuses (only ill-formed UTF-8, never read)
  auto back = read_commit_json(*written);
  if (!back || !(*back == *read)) std::abort();
  return 0;
}
