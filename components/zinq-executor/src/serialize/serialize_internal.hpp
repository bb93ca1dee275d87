// The term writers of the result formats, for the writers of this folder: each appends one
// term and returns false with `failure` filled when the term cannot be written.
#pragma once

#include <cstddef>
#include <string>

#include <zinq/algebra/term.hpp>

#include "text_escape.hpp"

namespace zinq::executor::serialize {

[[nodiscard]] bool term_ntriples(std::string& out, const algebra::TermPattern& term, Failure& failure);
[[nodiscard]] bool term_json(std::string& out, const algebra::TermPattern& term, Failure& failure);
[[nodiscard]] bool term_xml(std::string& out, const algebra::TermPattern& term, Failure& failure);
[[nodiscard]] bool term_csv(std::string& out, const algebra::TermPattern& term, Failure& failure);
[[nodiscard]] ResultWriteError to_error(Failure failure);
// The bytes of a term's texts, a little below what any format writes for it: for sizing
// buffers.
[[nodiscard]] std::size_t text_size(const algebra::TermPattern& term);

}  // namespace zinq::executor::serialize
