// Names of write branches: "<prefix>/<adverb>-<adjective>-<animal>", with "-2" to "-99" added
// on a clash, and "<prefix>/<uuid v7>" when all of those are taken. The prefix says what the
// branch is for ("txn", "blob", "workspace") and must be a valid name segment.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <zinq/branch/branch_manager.hpp>

namespace zinq::branch {

// Three words drawn uniformly from our adverb, adjective and animal lists, joined by "-".
[[nodiscard]] std::string draw_pet_name(std::mt19937_64& rng);

// A valid name that `registry` does not hold yet, drawn with the calling thread's generator.
// It is not registered: create the branch under the same hold of the registry's lock.
[[nodiscard]] BranchName generate_branch_name(const BranchManager& registry,
                                              std::string_view prefix);

// As generate_branch_name, with the pet name given instead of drawn.
[[nodiscard]] BranchName generate_branch_name_from(const BranchManager& registry,
                                                   std::string_view prefix,
                                                   std::string_view pet_name);

namespace detail {
// The word lists; every word is a run of lower-case ASCII letters.
[[nodiscard]] std::span<const std::string_view> adverbs();
[[nodiscard]] std::span<const std::string_view> adjectives();
[[nodiscard]] std::span<const std::string_view> animals();
}  // namespace detail

}  // namespace zinq::branch
