// Feeds arbitrary bytes to the quad-block parser and every reader over what it accepts, checks
// that a subject's look-up finds the entries a plain scan finds, then that the quads read back
// encode into a block that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>

using namespace zinq::blockstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto block = parse_block(Bytes(data, data + size));
  if (!block) return 0;

  std::vector<EncodedQuad> all;
  auto iter = block_quads(*block);
  while (auto quad = next_block_quad(iter)) {
    if (is_literal_object(quad->object)) (void)decode_literal(quad->object);
    all.push_back(std::move(*quad));
  }
  std::vector<TermId> subjects(block->terms.begin(), block->terms.end());
  (void)collect_block_quads(*block, subjects);
  for (const TermId& subject : subjects) {
    std::vector<SubjectEntry> scanned;
    for (const SubjectEntry& e : block->subject_entries) {
      if (e.subject < block->terms.size() && block->terms[e.subject] == subject) scanned.push_back(e);
    }
    const auto view = subject_block_entries(*block, subject);
    if (view ? view->entries != scanned : !scanned.empty()) std::abort();
  }

  auto encoded = encode_block(all);
  if (!encoded) std::abort();
  auto reparsed = parse_block(std::move(*encoded));
  if (!reparsed) std::abort();
  std::vector<EncodedQuad> again;
  auto iter2 = block_quads(*reparsed);
  while (auto quad = next_block_quad(iter2)) again.push_back(std::move(*quad));
  const std::unordered_set<EncodedQuad> a(all.begin(), all.end());
  const std::unordered_set<EncodedQuad> b(again.begin(), again.end());
  if (a != b || again.size() != all.size()) std::abort();
  return 0;
}
