#include "zinq/protocol/record.hpp"

namespace zinq::protocol::detail {

std::string struct_variant_text(std::string_view enum_name, std::string_view variant,
                                std::optional<std::size_t> count) {
  std::string out = "struct variant ";
  out.append(enum_name).append("::").append(variant);
  if (count) {
    out.append(" with ").append(std::to_string(*count));
    out.append(*count == 1 ? " element" : " elements");
  }
  return out;
}

std::string struct_text(std::string_view name, std::optional<std::size_t> count) {
  std::string out = "struct ";
  out.append(name);
  if (count) {
    out.append(" with ").append(std::to_string(*count));
    out.append(*count == 1 ? " element" : " elements");
  }
  return out;
}

Decoded<std::string> describe_buffered_at(CborReader& r) {
  auto tree = read_value_tree(r);
  if (!tree) return std::unexpected(tree.error());
  return describe_buffered(*tree);
}

Decoded<void> read_unit_content(CborReader& r) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  if (head->is_null_or_undefined()) return {};
  return std::unexpected(RecordError::invalid_type(describe_item(*head), "unit variant"));
}

Decoded<std::string> describe_for_struct_variant(CborReader& r) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->major) {
    case Major::Tag:
      return std::string("enum");
    case Major::Bytes:
      return std::string("byte array");
    case Major::Text: {
      std::string text;
      if (auto e = r.read_string_body(*head, &text); !e) return std::unexpected(e.error());
      std::string out = "string ";
      append_quoted(out, text);
      return out;
    }
    case Major::Simple:
      if (head->is_null_or_undefined()) return std::string("Option value");
      if (head->is_break()) {
        return std::unexpected(RecordError::invalid_type("break", "non-break"));
      }
      if (!head->is_float() && !(head->info < 24 && (head->argument == SIMPLE_FALSE ||
                                                     head->argument == SIMPLE_TRUE))) {
        return std::unexpected(RecordError::invalid_type("simple", "known simple value"));
      }
      break;
    default:
      break;
  }
  return describe_item(*head);
}

}  // namespace zinq::protocol::detail
