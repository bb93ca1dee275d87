// Reads a Turtle shapes document as an upload reaches the shape loader, loads it, and prints
// the schema written back as Turtle by the tests' writer. Exit 0 with the text on standard
// output; 2 for a usage or read fault; 3 when the loader refuses the document (its message on
// standard error); 4 when the writer met something a loaded schema never holds.
// Usage: zinq-host-shacl-write-back SHAPES.ttl
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "shacl_schema_turtle.hpp"
#include "shacl_stored_triples.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zinq-host-shacl-write-back SHAPES.ttl\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto stored = zinq::host::test::stored_shape_graph(text);
  if (!stored) {
    std::fprintf(stderr, "read: %s\n", stored.error().c_str());
    return 2;
  }
  auto schema = zinq::host::parse_shapes_graph(stored->graph);
  if (!schema) {
    std::fprintf(stderr, "refused: %s\n", schema.error().message().c_str());
    return 3;
  }
  zinq::host::test::SchemaTurtle writer;
  const std::string written = writer.write(*schema);
  for (const auto& fault : writer.faults()) std::fprintf(stderr, "writer: %s\n", fault.c_str());
  if (!writer.faults().empty()) return 4;
  std::fwrite(written.data(), 1, written.size(), stdout);
  return 0;
}
