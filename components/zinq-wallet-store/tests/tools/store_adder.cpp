// zinq-wallet-store-adder TAG COUNT: adds COUNT wallets with distinct URNs (TAG in each) to the
// wallet store of $HOME, one wallet_store_add_if_absent after another. The second process of
// the two-writer test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zinq/wallet_store/wallet_store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const unsigned tag = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const int count = std::atoi(argv[2]);
  auto& env = zinq::node_identity::ProcessEnv::instance();
  for (int i = 0; i < count; ++i) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "urn:zinq:wallet:%08x-0000-4000-8000-%012d", tag, i);
    auto urn = zinq::core::parse_workspace_id(uuid);
    if (!urn) return 3;
    auto added = zinq::wallet_store::wallet_store_add_if_absent(
        env, {*urn, "w" + std::to_string(i), "did:key:z6Mkexample", "phrase " + std::to_string(i)});
    if (!added || !*added) {
      std::fprintf(stderr, "%s\n", added ? "not added" : added.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
