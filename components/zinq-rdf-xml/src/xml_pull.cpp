#include "xml_pull.hpp"

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>
#include <span>

namespace zinq::rdf_xml {

namespace {

constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// No DTD is loaded and no entity is substituted (so nothing outside the document is read), no
// network; CDATA sections arrive as text. XML_PARSE_HUGE stays off: the library's limits on
// entity expansion, name length and nesting depth stay in force.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING;

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

void assign(std::string& out, const xmlChar* text) {
  const std::string_view v = view(text);
  out.assign(v.data(), v.size());
}

// libxml2 sets up its global state on first use, and that first use is not safe from several
// threads at once: it is done once, before any reader exists.
void init_xml_library() {
  static const bool ready = [] {
    xmlInitParser();
    return true;
  }();
  (void)ready;
}

// The name of one entity the document type declaration declares, general or parameter, or
// nothing when it declares none.
std::optional<std::string> declared_entity(xmlNodePtr node) {
  if (node == nullptr || node->type != XML_DTD_NODE) return std::nullopt;
  const auto* dtd = reinterpret_cast<const xmlDtd*>(node);
  std::optional<std::string> found;
  for (void* table : {dtd->entities, dtd->pentities}) {
    if (table == nullptr || found) continue;
    xmlHashScan(
        static_cast<xmlHashTablePtr>(table),
        [](void* payload, void* data, const xmlChar*) {
          auto* out = static_cast<std::optional<std::string>*>(data);
          const auto* entity = static_cast<const xmlEntity*>(payload);
          if (!*out && entity != nullptr && entity->name != nullptr) {
            *out = reinterpret_cast<const char*>(entity->name);
          }
        },
        &found);
  }
  return found;
}

// The name of the first entity an attribute's value refers to, or nothing. Only the five
// predefined entities and character references are replaced while the value is parsed; any
// other reference stays in the value as a node of its own.
std::optional<std::string> referenced_entity(xmlNodePtr attribute) {
  if (attribute == nullptr) return std::nullopt;
  for (xmlNodePtr child = attribute->children; child != nullptr; child = child->next) {
    if (child->type == XML_ENTITY_REF_NODE) {
      return std::string(child->name != nullptr ? reinterpret_cast<const char*>(child->name) : "");
    }
  }
  return std::nullopt;
}

// Bytes of a prologue kept to tell an empty document from a broken one.
constexpr std::size_t kPrologueLimit = 64 * 1024;

// True when the text holds nothing but white space, comments, processing instructions and a
// document type declaration: a document without any element, which states no triple.
bool only_prologue(std::string_view text) {
  std::size_t at = 0;
  auto skip_to = [&](std::string_view end) {
    const auto found = text.find(end, at);
    if (found == std::string_view::npos) return false;
    at = found + end.size();
    return true;
  };
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (text.substr(at, 4) == "<!--") {
      if (!skip_to("-->")) return false;
    } else if (text.substr(at, 2) == "<?") {
      if (!skip_to("?>")) return false;
    } else if (text.substr(at, 9) == "<!DOCTYPE") {
      // Up to the declaration's closing '>': at most one internal subset, which ends at its
      // one ']' (subsets do not nest), quoted text passed over. Anything else is no prologue,
      // so a broken declaration can never swallow the document behind it.
      bool in_subset = false;
      bool had_subset = false;
      char quote = 0;
      for (at += 9; at < text.size(); ++at) {
        const char ch = text[at];
        if (quote != 0) {
          if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
          quote = ch;
        } else if (ch == '[') {
          if (in_subset || had_subset) return false;
          in_subset = had_subset = true;
        } else if (ch == ']') {
          if (!in_subset) return false;
          in_subset = false;
        } else if (ch == '>' && !in_subset) {
          break;
        }
      }
      if (at == text.size()) return false;
      ++at;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct XmlPull::Impl {
  rdf_model::ByteSource& source;
  xmlTextReaderPtr reader = nullptr;
  std::optional<std::string> source_fault;
  std::optional<std::string> xml_fault;
  int xml_fault_code = 0;
  bool own_fault = false;
  bool finished = false;
  // The source has said it has no more bytes. A document may be taken as empty only then:
  // before it, the prologue seen so far is just the part libxml2 has pulled.
  bool source_eof = false;
  bool seen_element = false;
  bool prologue_overflow = false;
  std::string prologue;

  explicit Impl(rdf_model::ByteSource& s) : source(s) {}

  static int read_callback(void* context, char* buffer, int length) {
    auto* self = static_cast<Impl*>(context);
    if (length <= 0) return 0;
    auto got = self->source.read(std::span<char>(buffer, static_cast<std::size_t>(length)));
    if (!got) {
      self->source_fault = got.error();
      return -1;
    }
    if (*got == 0) self->source_eof = true;
    if (!self->seen_element && !self->prologue_overflow) {
      if (self->prologue.size() + *got > kPrologueLimit) {
        self->prologue_overflow = true;
        self->prologue.clear();
      } else {
        self->prologue.append(buffer, *got);
      }
    }
    return static_cast<int>(*got);
  }

  static int close_callback(void*) { return 0; }

  static void error_callback(void* context, xmlErrorPtr error) {
    auto* self = static_cast<Impl*>(context);
    if (error == nullptr || error->level < XML_ERR_ERROR || self->xml_fault) return;
    if (error->code == XML_NS_ERR_UNDEFINED_NAMESPACE) {
      // Element and attribute names alike: the prefix is the error's first detail.
      self->xml_fault = std::string("unbound namespace prefix: ") +
                        (error->str1 != nullptr ? error->str1 : "?");
      self->xml_fault_code = error->code;
      self->own_fault = true;
      return;
    }
    std::string message = error->message != nullptr ? error->message : "unknown XML error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    message += " (line " + std::to_string(error->line) + ", column " + std::to_string(error->int2) + ")";
    self->xml_fault = std::move(message);
    self->xml_fault_code = error->code;
  }
};

XmlPull::XmlPull(rdf_model::ByteSource& source) : impl_(std::make_unique<Impl>(source)) {
  init_xml_library();
  impl_->reader = xmlReaderForIO(&Impl::read_callback, &Impl::close_callback, impl_.get(), nullptr,
                                 "UTF-8", kParseOptions);
  if (impl_->reader != nullptr) {
    xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::error_callback, impl_.get());
  }
}

XmlPull::~XmlPull() {
  if (impl_->reader != nullptr) xmlFreeTextReader(impl_->reader);
}

std::uint64_t XmlPull::offset() const {
  if (impl_->reader == nullptr) return 0;
  const long consumed = xmlTextReaderByteConsumed(impl_->reader);
  return consumed < 0 ? 0 : static_cast<std::uint64_t>(consumed);
}

std::size_t XmlPull::line() const {
  const int n = impl_->reader == nullptr ? 0 : xmlTextReaderGetParserLineNumber(impl_->reader);
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::size_t XmlPull::column() const {
  const int n = impl_->reader == nullptr ? 0 : xmlTextReaderGetParserColumnNumber(impl_->reader);
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::optional<std::string> XmlPull::lookup_namespace(std::string_view prefix) const {
  const std::string p(prefix);
  xmlChar* found = xmlTextReaderLookupNamespace(
      impl_->reader, p.empty() ? nullptr : reinterpret_cast<const xmlChar*>(p.c_str()));
  if (found == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(found));
  xmlFree(found);
  return out;
}

std::expected<XmlPull::Event, XmlFault> XmlPull::next() {
  Impl& im = *impl_;
  if (im.reader == nullptr) return std::unexpected(XmlFault{"cannot create the XML reader"});
  if (im.finished) return Event::Eof;
  for (;;) {
    const int status = xmlTextReaderRead(im.reader);
    if (im.source_fault) return std::unexpected(XmlFault{"cannot read the document: " + *im.source_fault});
    if (im.xml_fault) {
      // libxml2 refuses a document without an element; it states no triple.
      const bool no_element = im.xml_fault_code == XML_ERR_DOCUMENT_EMPTY || im.xml_fault_code == XML_ERR_DOCUMENT_END;
      if (no_element && im.source_eof && !im.seen_element && !im.prologue_overflow &&
          only_prologue(im.prologue)) {
        im.finished = true;
        return Event::Eof;
      }
      return std::unexpected(XmlFault{*im.xml_fault, im.own_fault});
    }
    if (status < 0) return std::unexpected(XmlFault{"malformed XML"});
    if (status == 0) {
      im.finished = true;
      return Event::Eof;
    }
    switch (xmlTextReaderNodeType(im.reader)) {
      case XML_READER_TYPE_ELEMENT: {
        if (!im.seen_element) {
          im.seen_element = true;
          im.prologue.clear();
          im.prologue.shrink_to_fit();
        }
        assign(name_.ns, xmlTextReaderConstNamespaceUri(im.reader));
        assign(name_.local, xmlTextReaderConstLocalName(im.reader));
        assign(name_.prefix, xmlTextReaderConstPrefix(im.reader));
        empty_ = xmlTextReaderIsEmptyElement(im.reader) == 1;
        std::size_t count = 0;
        if (xmlTextReaderHasAttributes(im.reader) == 1) {
          while (xmlTextReaderMoveToNextAttribute(im.reader) == 1) {
            const std::string_view ns = view(xmlTextReaderConstNamespaceUri(im.reader));
            if (ns == kXmlnsNamespace) continue;
            if (count == attributes_.size()) attributes_.emplace_back();
            if (auto entity = referenced_entity(xmlTextReaderCurrentNode(im.reader))) {
              return std::unexpected(XmlFault{
                  "the value of attribute " + std::string(view(xmlTextReaderConstName(im.reader))) +
                      " refers to the entity &" + *entity + "; and entities are not expanded",
                  true});
            }
            XmlAttribute& a = attributes_[count++];
            a.name.ns.assign(ns.data(), ns.size());
            assign(a.name.local, xmlTextReaderConstLocalName(im.reader));
            assign(a.name.prefix, xmlTextReaderConstPrefix(im.reader));
            assign(a.value, xmlTextReaderConstValue(im.reader));
          }
          xmlTextReaderMoveToElement(im.reader);
        }
        attribute_count_ = count;
        return Event::Start;
      }
      case XML_READER_TYPE_END_ELEMENT:
        return Event::End;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        assign(text_, xmlTextReaderConstValue(im.reader));
        return Event::Text;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        if (auto entity = declared_entity(xmlTextReaderCurrentNode(im.reader))) {
          return std::unexpected(XmlFault{"the document type declaration declares the entity " +
                                              *entity + " and entities are not expanded",
                                          true});
        }
        continue;
      case XML_READER_TYPE_ENTITY_REFERENCE:
        // Dropping the reference would lose the text it stands for without a word.
        return std::unexpected(XmlFault{"the entity reference &" +
                                            std::string(view(xmlTextReaderConstName(im.reader))) +
                                            "; is not expanded",
                                        true});
      default:
        // Comments and processing instructions.
        continue;
    }
  }
}

}  // namespace zinq::rdf_xml
