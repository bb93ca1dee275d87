// XmlLiteralWriter: the content of a parseType="Literal" property element as the lexical form
// of an rdf:XMLLiteral, in Exclusive XML Canonicalization (without comments): each element
// declares the namespaces it visibly uses unless an enclosing element of the literal already
// declared them with the same value; namespace declarations are sorted by prefix and
// attributes by namespace and local name; text and attribute values are escaped as the
// canonical form requires; empty elements get an end tag of their own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml_pull.hpp"

namespace zinq::rdf_xml {

class XmlLiteralWriter {
 public:
  void reset();
  // Elements open inside the literal.
  [[nodiscard]] std::size_t depth() const { return open_.size(); }
  void start(std::string& out, const XmlName& name, std::span<const XmlAttribute> attributes);
  void end(std::string& out);
  static void text(std::string& out, std::string_view text);

 private:
  struct Open {
    std::string qname;
    std::vector<std::pair<std::string, std::string>> declared;  // prefix, namespace
  };
  [[nodiscard]] const std::string* rendered(const std::string& prefix) const;
  std::vector<Open> open_;
};

}  // namespace zinq::rdf_xml
