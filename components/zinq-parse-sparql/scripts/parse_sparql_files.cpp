// parse_sparql over files, for scripts/sparqljs_differential.js: one line per file,
// "OK\t<file>" or "ERR\t<file>\t<error text>". Built by hand, not by the tree's build:
//   g++ -std=c++2b -I components/zinq-parse-sparql/include -I components/zinq-tokenizer/include \
//     components/zinq-parse-sparql/scripts/parse_sparql_files.cpp \
//     <build>/components/zinq-parse-sparql/libzinq_parse_sparql.a \
//     <build>/components/zinq-tokenizer/libzinq_tokenizer.a -o /tmp/parse_sparql_files
#include <fstream>
#include <iostream>
#include <sstream>

#include <zinq/parse_sparql/parse_sparql.hpp>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto statement = zinq::parse_sparql::parse_sparql(text.str());
    std::cout << (statement ? "OK\t" : "ERR\t") << argv[i];
    if (!statement) std::cout << '\t' << statement.error();
    std::cout << '\n';
  }
  return 0;
}
