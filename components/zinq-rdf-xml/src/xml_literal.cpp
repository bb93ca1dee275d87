#include "xml_literal.hpp"

#include <algorithm>
#include <tuple>

namespace zinq::rdf_xml {

namespace {

void escape_attribute(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
}

std::string qualified(const XmlName& name) {
  return name.prefix.empty() ? name.local : name.prefix + ":" + name.local;
}

}  // namespace

void XmlLiteralWriter::reset() { open_.clear(); }

const std::string* XmlLiteralWriter::rendered(const std::string& prefix) const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    for (const auto& [p, ns] : it->declared) {
      if (p == prefix) return &ns;
    }
  }
  return nullptr;
}

void XmlLiteralWriter::start(std::string& out, const XmlName& name,
                             std::span<const XmlAttribute> attributes) {
  Open element;
  element.qname = qualified(name);
  // The namespaces this element visibly uses: its own prefix (or the default namespace) and
  // the prefixes of its attributes; "xml" is never declared.
  std::vector<std::pair<std::string, std::string>> used;
  used.emplace_back(name.prefix, name.ns);
  for (const XmlAttribute& a : attributes) {
    if (!a.name.prefix.empty() && a.name.prefix != "xml") used.emplace_back(a.name.prefix, a.name.ns);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
             used.end());
  for (auto& [prefix, ns] : used) {
    const std::string* before = rendered(prefix);
    if (before != nullptr ? *before == ns : ns.empty()) continue;
    element.declared.emplace_back(prefix, ns);
  }
  out += '<';
  out += element.qname;
  for (const auto& [prefix, ns] : element.declared) {
    out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
    escape_attribute(out, ns);
    out += '"';
  }
  std::vector<const XmlAttribute*> sorted;
  sorted.reserve(attributes.size());
  for (const XmlAttribute& a : attributes) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(), [](const XmlAttribute* x, const XmlAttribute* y) {
    return std::tie(x->name.ns, x->name.local) < std::tie(y->name.ns, y->name.local);
  });
  for (const XmlAttribute* a : sorted) {
    out += ' ';
    out += qualified(a->name);
    out += "=\"";
    escape_attribute(out, a->value);
    out += '"';
  }
  out += '>';
  open_.push_back(std::move(element));
}

void XmlLiteralWriter::end(std::string& out) {
  if (open_.empty()) return;
  out += "</";
  out += open_.back().qname;
  out += '>';
  open_.pop_back();
}

void XmlLiteralWriter::text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace zinq::rdf_xml
