#pragma once
// Diagnostic texts: the one-line renderings of records and enumerations that go into logs and
// error messages. They are never parsed back and are no wire format. Records declared with
// record.hpp get theirs from the same declaration (`diagnostic_text`); fields marked secret
// (a mnemonic, a seed phrase) are never rendered.
//
// Rules: a record is `Name { a: 1, b: "x" }`; a unit variant its name; a variant carrying one
// value `Name(value)`; text in double quotes with backslash escapes; optional values `None` or
// `Some(value)`; lists `[a, b]`.

#include <cstdint>
#include <string>
#include <string_view>

namespace zinq::protocol {

// Appends `text` in double quotes; a double quote or backslash gets a backslash before it,
// control characters become \n, \r, \t, \0 or \u{..}.
void append_quoted(std::string& out, std::string_view text);

// Builds `Name { a: .., b: .. }` one field at a time; the caller appends each value right
// after `field`.
class DiagnosticRecord {
 public:
  DiagnosticRecord(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  void field(std::string_view name) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name).append(": ");
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zinq::protocol
