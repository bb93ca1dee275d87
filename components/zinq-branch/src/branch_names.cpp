/*
 * Makes up a branch name of the form prefix/adverb-adjective-animal that the registry does not
 * hold yet. The words are drawn with a generator private to the calling thread; a name that is
 * taken or does not parse is tried again with a number, and after 99 tries a UUID replaces the
 * words. Nothing is reserved here, so a name is free only as of its lookup.
 */
#include <zinq/branch/branch_names.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zinq::branch {
namespace {

std::string_view pick(std::span<const std::string_view> words, std::mt19937_64& rng) {
  // Both bounds are inclusive, hence the minus one. On an empty list it would wrap to the largest
  // size_t; draw_pet_name checks for that first.
  std::uniform_int_distribution<std::size_t> dist(0, words.size() - 1);
  return words[dist(rng)];
}

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

std::string draw_pet_name(std::mt19937_64& rng) {
  const auto adverbs = detail::adverbs();
  const auto adjectives = detail::adjectives();
  const auto animals = detail::animals();
  if (adverbs.empty() || adjectives.empty() || animals.empty()) return "unnamed";
  std::string out(pick(adverbs, rng));
  out += '-';
  out += pick(adjectives, rng);
  out += '-';
  out += pick(animals, rng);
  return out;
}

BranchName generate_branch_name(const BranchManager& registry, std::string_view prefix) {
  return generate_branch_name_from(registry, prefix, draw_pet_name(thread_rng()));
}

BranchName generate_branch_name_from(const BranchManager& registry, std::string_view prefix,
                                     std::string_view pet_name) {
  const std::string base = std::string(prefix) + "/" + std::string(pet_name);
  // The first try is the bare name and the numbers run from 2 to 99: "p/a-b-c", then "p/a-b-c-2".
  for (int i = 1; i <= 99; ++i) {
    std::string candidate = i == 1 ? base : base + "-" + std::to_string(i);
    auto name = core::branch_name_from_text(candidate);
    if (name && !registry.name_registered(*name)) return std::move(*name);
  }
  // A fresh UUIDv7 is unique, so it is not looked up.
  auto name = core::branch_name_from_text(std::string(prefix) + "/" + uuid_v7().to_string());
  if (!name) {
    std::fputs("fatal: UUID-based branch name is valid\n", stderr);
    std::abort();
  }
  return std::move(*name);
}

}  // namespace zinq::branch
