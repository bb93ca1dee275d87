// VALUES blocks of inline data, inside a group and at the end of a SELECT.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {

SyntaxNode SparqlParser::parse_values() {
  Children children;
  take(children);  // VALUES
  collect_trivia(children);

  // The header: one variable, or a list of variables in parentheses.
  std::optional<std::size_t> width;  // variables per row in the list form
  if (at(Tk::OpLParen)) {
    bump_into(children);
    collect_trivia(children);
    width = 0;
    while (at(Tk::Variable)) {
      bump_into(children);
      collect_trivia(children);
      ++*width;
    }
    take_required(children, Tk::OpRParen);
  } else if (at(Tk::Variable)) {
    bump_into(children);
  } else {
    require("variable or '('");
  }

  collect_trivia(children);
  if (!take_required(children, Tk::OpLBrace)) {
    return finish_node(K::ValuesPattern, std::move(children));
  }
  collect_trivia(children);
  if (width) {
    while (at(Tk::OpLParen)) {
      Children row;
      bump_into(row);
      collect_trivia(row);
      // A row holds one value per variable: a short row would leave a variable unbound and a
      // long one would bind nothing, so both are errors here.
      std::size_t values = 0;
      for (;;) {
        const std::optional<Tk> next = peek_kind();
        if (!next || *next == Tk::OpRParen) break;
        if (values == *width) require("')'");
        OptNode value = parse_data_value();
        if (!value) break;
        row.push_back(std::move(*value));
        ++values;
        collect_trivia(row);
      }
      if (at(Tk::OpRParen) && values < *width) require("data value");
      take_required(row, Tk::OpRParen);
      children.push_back(finish_node(K::ValuesDataRow, std::move(row)));
      collect_trivia(children);
    }
  } else {
    while (!at(Tk::OpRBrace)) {
      OptNode value = parse_data_value();
      if (!value) break;
      Children row;
      row.push_back(std::move(*value));
      children.push_back(finish_node(K::ValuesDataRow, std::move(row)));
      collect_trivia(children);
    }
  }
  take_required(children, Tk::OpRBrace);
  return finish_node(K::ValuesPattern, std::move(children));
}

OptNode SparqlParser::parse_data_value() {
  const std::optional<Tk> kind = peek_kind();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Tk::True:
    case Tk::False:
    case Tk::IriRef:
    case Tk::PrefixedName:
    case Tk::PrefixNamespace:
    case Tk::Integer:
    case Tk::Decimal:
    case Tk::Double:
    case Tk::Undef:
      return bump_leaf();
    case Tk::String1:
    case Tk::String2:
    case Tk::LongString1:
    case Tk::LongString2:
      return parse_string_literal({});
    default:
      return std::nullopt;
  }
}

}  // namespace zinq::parse_sparql::detail
