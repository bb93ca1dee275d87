// A ByteSource that hands out a text a few bytes at a time, so that every token of a document
// meets a buffer end somewhere.
#pragma once

#include <algorithm>
#include <string_view>

#include <zinq/rdf_model/byte_source.hpp>

class DripSource : public zinq::rdf_model::ByteSource {
 public:
  DripSource(std::string_view text, std::size_t step) : rest_(text), step_(step) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), rest_.size(), step_});
    std::copy_n(rest_.data(), n, buffer.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t step_;
};
