// The upgrade's two heavy steps as a process of their own, for bench/upgrade_compare.sh to time
// beside sha256sum and tar: `sha256 FILE` prints the file's digest as sha256sum does, `unpack
// FILE` reads a release archive into memory and prints each program's name and size.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "zinq/cli/upgrade.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zinq-release-tool sha256|unpack FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[2] << "\n";
    return 1;
  }
  in.seekg(0, std::ios::end);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (mode == "sha256") {
    std::cout << zinq::cli::sha256_hex(bytes) << "  " << argv[2] << "\n";
    return 0;
  }
  if (mode == "unpack") {
    auto binaries = zinq::cli::extract_release_binaries(bytes);
    if (!binaries) {
      std::cerr << binaries.error() << "\n";
      return 1;
    }
    for (const auto& [name, contents] : *binaries) std::cout << name << " " << contents.size() << "\n";
    return 0;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
