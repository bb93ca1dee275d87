// XmlPull: the document as a sequence of element starts, element ends and text, over libxml2's
// pull reader, with names already resolved against the namespace declarations in scope. Keeps
// libxml2 out of every other file of the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <zinq/rdf_model/byte_source.hpp>

namespace zinq::rdf_xml {

struct XmlName {
  std::string ns;      // namespace IRI, empty when none applies
  std::string local;   // local name
  std::string prefix;  // as written, empty when none
};

struct XmlAttribute {
  XmlName name;
  std::string value;  // references replaced
};

// A failure of the XML layer or of the source: the XML library's description and where the
// reader stood. `own` marks a fault this layer names in its own words (an unbound prefix, an
// entity), which is shown without the XML library's prefix.
struct XmlFault {
  std::string message;
  bool own = false;
};

class XmlPull {
 public:
  enum class Event : std::uint8_t { Start, End, Text, Eof };

  explicit XmlPull(rdf_model::ByteSource& source);
  ~XmlPull();
  XmlPull(const XmlPull&) = delete;
  XmlPull& operator=(const XmlPull&) = delete;

  // The next event. Comments, processing instructions and the document type declaration are
  // passed over. Entities are never expanded, and nothing built from one is passed on as if it
  // were data: a document type declaration that declares an entity, an attribute value that
  // refers to one and a reference to one in element text are faults. An element written <a/> is
  // a Start with `empty()` true and no End of its own.
  [[nodiscard]] std::expected<Event, XmlFault> next();

  // Valid after a Start: the element's name and attributes (namespace declarations excluded).
  [[nodiscard]] const XmlName& name() const { return name_; }
  [[nodiscard]] bool empty() const { return empty_; }
  [[nodiscard]] std::span<const XmlAttribute> attributes() const {
    return {attributes_.data(), attribute_count_};
  }
  // Valid after a Text (character data, CDATA sections and white space alike).
  [[nodiscard]] std::string_view text() const { return text_; }

  // The namespace bound to `prefix` ("" for the default namespace) at the current element.
  [[nodiscard]] std::optional<std::string> lookup_namespace(std::string_view prefix) const;

  // Bytes of the document the XML parser has consumed so far.
  [[nodiscard]] std::uint64_t offset() const;
  // The line and column the XML parser stands at (1-based).
  [[nodiscard]] std::size_t line() const;
  [[nodiscard]] std::size_t column() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  XmlName name_;
  bool empty_ = false;
  std::vector<XmlAttribute> attributes_;
  std::size_t attribute_count_ = 0;
  std::string text_;
};

}  // namespace zinq::rdf_xml
