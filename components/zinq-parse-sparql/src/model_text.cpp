// Printing the statement model as text.
#include <zinq/parse_sparql/model/model_text.hpp>

#include <string_view>

namespace zinq::parse_sparql::model {
namespace {

// Inherits from a set of lambdas and joins their call operators into one overload set, so
// std::visit picks the lambda by the type the variant holds. The variant's alternatives each need
// a lambda that accepts them, or the visit does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce aggregates of lambdas

// Puts a backslash before quotes and backslashes, so the end of the value stays clear in the
// output. A newline becomes a backslash and the letter n, which keeps the value on one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Prints an IRI in the form the model holds: brackets around a full one, a colon inside a prefixed
// one. Prefixes are not resolved, so two spellings of the same IRI print differently.
std::string iri_text(const SpannedIri& iri) {
  return std::visit(Overloaded{[](const FullIri& full) { return "<" + full.value + ">"; },
                               [](const PrefixedIri& name) { return name.prefix + ":" + name.local; }},
                    iri);
}

// The marks int:, dec: and dbl: keep the numeric kinds apart even where the digits agree. The
// digits themselves are the text stored in the model, with no conversion.
std::string literal_text(const SparqlLiteral& literal) {
  return std::visit(
      Overloaded{[](const IntegerLiteral& l) { return "int:" + l.text; },
                 [](const DecimalLiteral& l) { return "dec:" + l.text; },
                 [](const DoubleLiteral& l) { return "dbl:" + l.text; },
                 [](const BooleanLiteral& l) { return std::string(l.value ? "true" : "false"); },
                 [](const StringLiteral& l) {
                   // The language and the datatype are tested separately and follow the closing
                   // quote, as in "chat"@fr.
                   std::string out = quoted(l.value);
                   if (l.lang) out += "@" + *l.lang;
                   if (l.datatype) out += "^^" + iri_text(*l.datatype);
                   return out;
                 }},
      literal);
}

// Joins the texts that each returns for the items. An empty list gives an empty string, so callers
// supply the brackets themselves.
template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F each, std::string_view separator = " ") {
  std::string out;
  for (const T& item : items) {
    // Looks at what has been written, not at an index, so no separator stands before the first
    // text.
    if (!out.empty()) out += separator;
    out += each(item);
  }
  return out;
}

std::string element_text(const PatternElement& element);

std::string triple_text(const SparqlTriple& triple) {
  return "(" + term_text(triple.subject) + " " + term_text(triple.predicate) + " " +
         term_text(triple.object) + ")";
}

// Each clause brings its own leading space, so an empty list adds nothing. Two clauses may print
// as " FROM <g> FROM NAMED <h>"; updates pass USING as the keyword.
std::string dataset_text(const std::vector<DatasetClause>& clauses, std::string_view keyword) {
  std::string out;
  for (const DatasetClause& clause : clauses) {
    out += " ";
    out += keyword;
    out += clause.named ? " NAMED " : " ";
    out += iri_text(clause.iri);
  }
  return out;
}

// Writes the modifiers that are present, in a fixed order and each with a leading space. Without
// modifiers the result is empty and can be appended as it is.
std::string modifiers_text(const SolutionModifiers& modifiers) {
  std::string out;
  const auto expressions = [](const std::vector<SparqlExpression>& list) {
    return list_text(list, expression_text);
  };
  if (!modifiers.group_by.empty()) {
    std::string keys;
    for (std::size_t i = 0; i < modifiers.group_by.size(); ++i) {
      if (i > 0) keys += " ";
      // The names run parallel to the keys but may be fewer, so the index is checked before the
      // read. A named key prints as (?x AS ?y), an unnamed one as its expression alone.
      const bool named = i < modifiers.group_by_names.size() && modifiers.group_by_names[i];
      keys += named ? "(" + expression_text(modifiers.group_by[i]) + " AS ?" +
                          *modifiers.group_by_names[i] + ")"
                    : expression_text(modifiers.group_by[i]);
    }
    out += " group=(" + keys + ")";
  }
  if (!modifiers.having.empty()) out += " having=(" + expressions(modifiers.having) + ")";
  if (!modifiers.order_by.empty()) {
    out += " order=(" + list_text(modifiers.order_by, [](const OrderCondition& condition) {
             std::string text = expression_text(condition.expression);
             // A condition written without a direction stays bare, so ?x and asc:?x remain
             // distinct.
             if (condition.direction) {
               text = (*condition.direction == OrderDirection::Ascending ? "asc:" : "desc:") +
                      text;
             }
             return text;
           }) + ")";
  }
  // Tests whether a limit was given, not its value, so a limit of 0 is still printed.
  if (modifiers.limit) out += " limit=" + std::to_string(*modifiers.limit);
  if (modifiers.offset) out += " offset=" + std::to_string(*modifiers.offset);
  return out;
}

// A missing clause prints nothing, while an empty group prints " where={}", so the two can be told
// apart.
std::string where_text(const std::optional<GroupPattern>& where) {
  return where ? " where=" + group_text(*where) : "";
}

// Serves both top-level queries and subqueries, which element_text passes here. A query for ?s
// over one triple prints as Select((?s) where={Triples((?s a ex:T))}).
std::string select_text(const SelectQuery& query) {
  std::string out = "Select(";
  if (query.select.modifier) {
    out += *query.select.modifier == SelectModifier::Distinct ? "distinct " : "reduced ";
  }
  // No projection stands for the star; a projection list, even an empty one, prints in
  // parentheses.
  if (!query.select.projection) {
    out += "*";
  } else {
    out += "(" + list_text(*query.select.projection, [](const SelectItem& item) {
      return std::visit(Overloaded{[](const SpannedVariable& v) { return "?" + v.name; },
                                   [](const ExpressionSelectItem& e) {
                                     return "(" + expression_text(*e.expression) + " AS ?" +
                                            e.variable.name + ")";
                                   }},
                        item);
    }) + ")";
  }
  return out + dataset_text(query.dataset, "FROM") + where_text(query.where_clause) +
         modifiers_text(query.modifiers) + ")";
}

// The fixed words are wrapped in std::string because std::visit needs the same return type from
// every lambda.
std::string graph_target_text(const GraphTarget& target) {
  return std::visit(Overloaded{[](const SpannedIri& iri) { return iri_text(iri); },
                               [](const DefaultGraph&) { return std::string("DEFAULT"); },
                               [](const NamedGraphs&) { return std::string("NAMED"); },
                               [](const AllGraphs&) { return std::string("ALL"); }},
                    target);
}

std::string update_text(const UpdateOperation& operation) {
  return std::visit(
      Overloaded{
          [](const InsertDataOperation& op) { return "InsertData(" + group_text(op.data) + ")"; },
          [](const DeleteDataOperation& op) { return "DeleteData(" + group_text(op.data) + ")"; },
          [](const ModifyOperation& op) {
            std::string out = "Modify(";
            // WITH and the templates carry a trailing space, while the dataset and WHERE texts
            // bring a leading one.
            if (op.with) out += "with=" + iri_text(*op.with) + " ";
            // An absent template leaves no trace, but an empty one prints as delete={}. A DELETE
            // WHERE shows its block twice, here and after where=, because lowering stores it in
            // both places.
            if (op.delete_template) out += "delete=" + group_text(*op.delete_template) + " ";
            if (op.insert_template) out += "insert=" + group_text(*op.insert_template) + " ";
            out += dataset_text(op.using_clauses, "USING");
            out += where_text(op.where_clause);
            return out + ")";
          },
          [](const LoadOperation& op) {
            // Starting from a std::string matters: the literal and the conditional are both
            // character pointers, which cannot be added.
            std::string out = std::string("Load(") + (op.silent ? "silent " : "") +
                              iri_text(op.source);
            if (op.into) out += " into=" + iri_text(*op.into);
            return out + ")";
          },
          [](const GraphManagementOperation& op) {
            // Indexed by the numeric value of the kind, so the names must stand in the order of
            // GraphOperationKind, and a new kind needs a name at its own place.
            constexpr std::string_view kNames[] = {"Clear", "Drop", "Create",
                                                   "Copy",  "Move", "Add"};
            std::string out = std::string(kNames[static_cast<int>(op.kind)]) + "(";
            if (op.silent) out += "silent ";
            // The source goes before the destination, as in Copy(DEFAULT to <g>). An operation
            // without one prints its target alone, as in Clear(silent ALL).
            if (op.source) out += graph_target_text(*op.source) + " to ";
            return out + graph_target_text(op.graph) + ")";
          }},
      operation);
}

std::string pragma_text(const Pragma& pragma) {
  return std::visit(
      Overloaded{[](const BranchPragma& p) { return "branch=" + quoted(p.name); },
                 [](const CommitPragma&) { return std::string("commit"); },
                 [](const CommitMessagePragma& p) { return "message=" + quoted(p.message); },
                 [](const CommitAuthorPragma& p) { return "author=" + quoted(p.author); },
                 [](const AsOfPragma& p) { return "asof=" + quoted(p.point); },
                 [](const ExplainPragma&) { return std::string("explain"); }},
      pragma.kind);
}

// Prints one element of a group under a name for its type. Nested groups go through group_text,
// which calls back here for their elements, so the recursion follows the depth of the pattern.
std::string element_text(const PatternElement& element) {
  // Shared by the elements made of a keyword and one group. The lambdas that use it capture it by
  // reference, which holds because the visit finishes before this function returns.
  const auto keyword_group = [](std::string_view name, const GroupPattern& group) {
    return std::string(name) + "(" + group_text(group) + ")";
  };
  return std::visit(
      Overloaded{
          [](const PathTripleElement& e) {
            return "Path(" + term_text(e.subject) + " " + path_text(e.path) + " " +
                   term_text(e.object) + ")";
          },
          [](const TriplesElement& e) { return "Triples(" + list_text(e.triples, triple_text) + ")"; },
          [&](const OptionalElement& e) { return keyword_group("Optional", e.group); },
          [&](const MinusElement& e) { return keyword_group("Minus", e.group); },
          [&](const LateralElement& e) { return keyword_group("Lateral", e.group); },
          [](const UnionElement& e) { return "Union(" + list_text(e.branches, group_text) + ")"; },
          [](const FilterElement& e) { return "Filter(" + expression_text(e.expression) + ")"; },
          [](const GraphElement& e) {
            return "Graph(" + term_text(e.name) + " " + group_text(e.group) + ")";
          },
          [](const ServiceElement& e) {
            return std::string("Service(") + (e.silent ? "silent " : "") + term_text(e.endpoint) +
                   " " + group_text(e.group) + ")";
          },
          [](const BindElement& e) {
            return "Bind(" + expression_text(e.expression) + " AS ?" + e.variable.name + ")";
          },
          [](const ValuesBlock& e) {
            // The variables come first, then the rows in parentheses. Two variables and one row
            // with a gap print as Values((?x ?y) (int:1 UNDEF)).
            return "Values((" + list_text(e.variables, [](const SpannedVariable& v) {
                     return "?" + v.name;
                   }) + ") " + list_text(e.rows, [](const std::vector<std::optional<SparqlTerm>>& row) {
                     return "(" + list_text(row, [](const std::optional<SparqlTerm>& value) {
                              // An unbound cell needs a word of its own, or the values after it
                              // would seem to belong to earlier variables.
                              return value ? term_text(*value) : std::string("UNDEF");
                            }) + ")";
                   }) + ")";
          },
          [](const SubSelectElement& e) { return select_text(*e.query); },
          [](const NestedGroupElement& e) { return group_text(*e.group); },
          [](const BranchElement& e) {
            return "Branch(" + quoted(e.name) + " " + group_text(e.group) + ")";
          },
          [](const HistoryElement& e) {
            return "History(" + quoted(e.name) + " " + group_text(e.group) + ")";
          },
          [](const DeltaElement& e) {
            // The two points are quoted separately in the order from, to, so a space inside one
            // cannot blur where it ends.
            return "Delta(" + quoted(e.from) + " " + quoted(e.to) + " " + group_text(e.group) + ")";
          }},
      element.value);
}

}  // namespace

// Prints a term in one form per type and calls itself for the parts of a triple term, so nested
// triples print inside one another.
std::string term_text(const SparqlTerm& term) {
  return std::visit(
      Overloaded{[](const SpannedVariable& v) { return "?" + v.name; },
                 [](const SpannedIri& iri) { return iri_text(iri); },
                 [](const SparqlLiteral& literal) { return literal_text(literal); },
                 [](const BlankNode& node) {
                   // A labelled node prints as _:b0 and a bracketed one as its number, such as
                   // [1], so the two sorts cannot be confused.
                   return node.label ? "_:" + *node.label
                                     : "[" + std::to_string(node.anonymous) + "]";
                 },
                 [](const RdfType&) { return std::string("a"); },
                 [](const TripleTerm& t) {
                   return "<<" + term_text(*t.subject) + " " + term_text(*t.predicate) + " " +
                          term_text(*t.object) + ">>";
                 }},
      term);
}

// Names each operator before its operands, so the nesting shows without precedence rules. An
// inverse step followed by a repeated one prints as Seq(Inv(ex:a) Star(ex:b)).
std::string path_text(const SparqlPath& path) {
  return std::visit(
      Overloaded{[](const SpannedIri& iri) { return iri_text(iri); },
                 [](const InversePath& p) { return "Inv(" + path_text(*p.path) + ")"; },
                 [](const SequencePath& p) {
                   return "Seq(" + path_text(*p.first) + " " + path_text(*p.second) + ")";
                 },
                 [](const AlternativePath& p) {
                   return "Alt(" + path_text(*p.first) + " " + path_text(*p.second) + ")";
                 },
                 [](const ZeroOrMorePath& p) { return "Star(" + path_text(*p.path) + ")"; },
                 [](const OneOrMorePath& p) { return "Plus(" + path_text(*p.path) + ")"; },
                 [](const ZeroOrOnePath& p) { return "Opt(" + path_text(*p.path) + ")"; },
                 [](const NegatedSetPath& p) {
                   return "Not(" +
                          list_text(p.members,
                                    [](const NegatedSetMember& m) {
                                      // The caret marks a member to be followed backwards, so a
                                      // set may print as Not(ex:a ^ex:b).
                                      return (m.inverse ? "^" : "") + iri_text(m.iri);
                                    }) +
                          ")";
                 }},
      path);
}

// Operators stand before their operands inside parentheses, so the text shows how the tree is
// grouped. A sum whose right side is a product prints as (+ ?a (* ?b int:2)).
std::string expression_text(const SparqlExpression& expression) {
  // This table and the two below are indexed by the numeric value of the matching enum. Their
  // order must follow the enum's; a value added in the middle would shift the names after it.
  constexpr std::string_view kBinary[] = {"||", "&&", "=", "!=", "<", ">", "<=",
                                          ">=", "+",  "-", "*",  "/", "IN"};
  constexpr std::string_view kUnary[] = {"!", "+", "-"};
  constexpr std::string_view kAggregates[] = {"COUNT", "SUM",    "MIN",         "MAX",
                                              "AVG",   "SAMPLE", "GROUP_CONCAT"};
  return std::visit(
      Overloaded{
          [](const SparqlTerm& term) { return term_text(term); },
          [&](const BinaryExpression& e) {
            return "(" + std::string(kBinary[static_cast<int>(e.op)]) + " " +
                   expression_text(*e.left) + " " + expression_text(*e.right) + ")";
          },
          [&](const UnaryExpression& e) {
            // With one operand, a negation prints as (- ?x), which differs from the subtraction (-
            // ?x ?y).
            return "(" + std::string(kUnary[static_cast<int>(e.op)]) + " " +
                   expression_text(*e.operand) + ")";
          },
          [](const FunctionCallExpression& e) {
            // A function named by an IRI prints as that IRI. A builtin prints as fn and its enum
            // number, so reordering BuiltinFunction changes this text.
            const std::string name = std::visit(
                Overloaded{[](const SpannedIri& iri) { return iri_text(iri); },
                           [](BuiltinFunction f) { return "fn" + std::to_string(int(f)); }},
                e.function);
            return name + "(" + list_text(e.arguments, expression_text, ", ") + ")";
          },
          [&](const AggregateExpression& e) {
            std::string out = std::string(kAggregates[static_cast<int>(e.function)]) + "(";
            if (e.distinct) out += "DISTINCT ";
            // An aggregate without an argument is the star form, as in COUNT(*).
            out += e.argument ? expression_text(*e.argument) : "*";
            // Quoted because a separator is free text and may hold spaces or quotes, as in
            // GROUP_CONCAT(?x SEPARATOR=", ").
            if (e.separator) out += " SEPARATOR=" + quoted(*e.separator);
            return out + ")";
          },
          [](const ExistsExpression& e) {
            // No space or parentheses are needed here, as group_text brings its own braces: NOT
            // EXISTS{...}.
            return std::string(e.negated ? "NOT EXISTS" : "EXISTS") + group_text(e.group);
          },
          [](const InExpression& e) {
            // Keeps the infix order, unlike the binary operators, with the list in its own
            // parentheses: (?x NOT IN (int:1, int:2)).
            return "(" + expression_text(*e.expression) + (e.negated ? " NOT IN (" : " IN (") +
                   list_text(e.list, expression_text, ", ") + "))";
          }},
      expression);
}

// The braces are written even for an empty group, which prints as {}.
std::string group_text(const GroupPattern& group) {
  return "{" + list_text(group.elements, element_text) + "}";
}

std::string statement_text(const SparqlStatement& statement) {
  std::string out;
  if (statement.base) out += "BASE <" + statement.base->iri + "> ";
  for (const PrefixDeclaration& prefix : statement.prefixes) {
    out += "PREFIX " + prefix.prefix + ": <" + prefix.iri + "> ";
  }
  for (const Pragma& pragma : statement.pragmas) out += "Pragma(" + pragma_text(pragma) + ") ";
  out += std::visit(
      Overloaded{
          [](const SelectQuery& q) { return select_text(q); },
          [](const ConstructQuery& q) {
            // The parentheses close after the template, and the dataset, pattern and modifiers
            // follow outside them, unlike in Select, which encloses everything.
            return "Construct(" + list_text(q.construct_template, element_text) + ")" +
                   dataset_text(q.dataset, "FROM") + where_text(q.where_clause) +
                   modifiers_text(q.modifiers);
          },
          [](const DescribeQuery& q) {
            // Missing targets stand for the star, while an empty list would print as empty
            // parentheses.
            return "Describe(" + (q.targets ? list_text(*q.targets, term_text) : "*") + ")" +
                   dataset_text(q.dataset, "FROM") + where_text(q.where_clause) +
                   modifiers_text(q.modifiers);
          },
          [](const AskQuery& q) {
            return "Ask(" + dataset_text(q.dataset, "FROM") + where_text(q.where_clause) + ")";
          },
          [](const UpdateSequence& s) { return list_text(s.operations, update_text, " ; "); },
          [](const BranchOperation& b) {
            // A branch operation is itself a variant inside the statement's body, hence the second
            // visit.
            return std::visit(
                Overloaded{[](const CreateBranchOperation& c) {
                             // The starting branch is printed only when it was given:
                             // CreateBranch("dev" from="main"), or CreateBranch("dev") without it.
                             return "CreateBranch(" + quoted(c.name) +
                                    (c.from ? " from=" + quoted(*c.from) : "") + ")";
                           },
                           [](const DropBranchOperation& d) {
                             return std::string("DropBranch(") + (d.silent ? "silent " : "") +
                                    quoted(d.name) + ")";
                           }},
                b);
          }},
      statement.body);
  return out;
}

}  // namespace zinq::parse_sparql::model
