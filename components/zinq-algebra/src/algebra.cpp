/*
 * Answers structural questions about operator trees and turns enum values into names. The two
 * children overloads share one template, which finds a node's direct operands from the fields its
 * type has. The name functions are plain table lookups: the variant index or the enum's numeric
 * value is the position in a constant array, so the order of a table and of its type must change
 * together. The plan writer relies on both, walking the tree through children and printing the
 * names.
 */
#include <array>
#include <type_traits>

#include <zinq/algebra/algebra.hpp>

namespace zinq::algebra {

namespace {

// Out is deduced as const AlgebraOp or AlgebraOp, so one body serves both overloads. The pointers
// refer to nodes inside op and last only while op keeps those nodes.
template <typename Op, typename Out>
void push_children(Op& op, std::vector<Out*>& out) {
  std::visit(
      [&out](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        // Union is tested by type because its operands sit in a vector; the others are recognised
        // by field names. A new operator whose operands are named otherwise compiles but is
        // treated as a leaf.
        if constexpr (std::is_same_v<T, Union>) {
          for (auto& branch : node.branches) out.push_back(&branch);
        } else if constexpr (requires { node.left; node.right; }) {
          out.push_back(&*node.left);
          out.push_back(&*node.right);
        } else if constexpr (requires { node.input; }) {
          out.push_back(&*node.input);
        }
      },
      op);
}

// Indexed by AlgebraOp::index(), so the names follow the order of the variant's alternatives. A
// name too many fails to compile, but a swapped pair does not.
constexpr std::array<std::string_view, kAlgebraOpKindCount> kKindNames = {
    "Bgp",      "Join",     "LeftJoin", "Union",       "Filter",   "Graph",
    "Extend",   "Project",  "Distinct", "Reduced",     "Order",    "Slice",
    "Group",    "Minus",    "Lateral",  "Service",     "VarLengthExpand",
    "Path",     "Values",   "Empty",    "Construct",   "Describe", "Ask",
    "InsertData", "DeleteData", "Modify", "Load",      "GraphManagement",
    "Branch",   "Delta",    "History",  "BranchManagement",
};

constexpr std::array<std::string_view, kBuiltinFunctionCount> kBuiltinNames = {
    "STR",       "LANG",     "LANGMATCHES", "DATATYPE",   "IRI",       "BNODE",
    "RAND",      "ABS",      "CEIL",        "FLOOR",      "ROUND",     "CONCAT",
    "STRLEN",    "UCASE",    "LCASE",       "ENCODE_FOR_URI", "CONTAINS", "STRSTARTS",
    "STRENDS",   "STRBEFORE", "STRAFTER",   "YEAR",       "MONTH",     "DAY",
    "HOURS",     "MINUTES",  "SECONDS",     "TIMEZONE",   "TZ",        "NOW",
    "UUID",      "STRUUID",  "MD5",         "SHA1",       "SHA256",    "SHA384",
    "SHA512",    "STRLANG",  "STRDT",       "sameTerm",   "isIRI",     "isBlank",
    "isLiteral", "isNumeric", "REGEX",      "SUBSTR",     "REPLACE",   "TRIPLE",
    "SUBJECT",   "PREDICATE", "OBJECT",     "isTRIPLE",   "LANGDIR",   "hasLang",
    "hasLangDir", "STRLANGDIR", "ADJUST",
};

// Position is the enum value: 7 gives "<=", 9 gives "+".
constexpr std::array<std::string_view, 14> kBinarySymbols = {
    "||", "&&", "XOR", "=", "!=", "<", ">", "<=", ">=", "+", "-", "*", "/", "%",
};

constexpr std::array<std::string_view, 3> kUnarySymbols = {"!", "+", "-"};

constexpr std::array<std::string_view, 8> kAggregateNames = {
    "COUNT", "SUM", "MIN", "MAX", "AVG", "SAMPLE", "GROUP_CONCAT", "",
};

static_assert(std::variant_size_v<std::variant<Bgp, Join, LeftJoin, Union, Filter, Graph, Extend,
                                               Project, Distinct, Reduced, Order, Slice, Group,
                                               Minus, Lateral, Service, VarLengthExpand, Path,
                                               Values, Empty, Construct, Describe, Ask,
                                               InsertData, DeleteData, Modify, Load,
                                               GraphManagement, Branch, Delta, History,
                                               BranchManagement>> == kAlgebraOpKindCount);

}  // namespace

// Direct operands only, left before right and branches in order; a leaf gives an empty vector.
// Patterns inside an EXISTS expression are not included.
std::vector<const AlgebraOp*> children(const AlgebraOp& op) {
  std::vector<const AlgebraOp*> out;
  push_children(op, out);
  return out;
}

std::vector<AlgebraOp*> children(AlgebraOp& op) {
  std::vector<AlgebraOp*> out;
  push_children(op, out);
  return out;
}

std::string_view kind_name(const AlgebraOp& op) { return kKindNames[op.index()]; }

std::string_view builtin_function_name(BuiltinFunction function) {
  return kBuiltinNames[static_cast<std::size_t>(function)];
}

std::string_view binary_operator_symbol(BinaryOperator op) {
  return kBinarySymbols[static_cast<std::size_t>(op)];
}

std::string_view unary_operator_symbol(UnaryOperator op) {
  return kUnarySymbols[static_cast<std::size_t>(op)];
}

std::string_view aggregate_kind_name(AggregateKind kind) {
  return kAggregateNames[static_cast<std::size_t>(kind)];
}

// Expects the name without "?". A SPARQL variable name cannot start with a dot, so such names
// cannot clash with those in a query. An empty name gives false.
bool is_generated_variable(std::string_view name) { return name.starts_with('.'); }

TermPattern variable_term(std::string name) { return PatternVariable{std::move(name)}; }

TermPattern iri_term(std::string_view text) { return IriRef{iri::Iri::known(text)}; }

}  // namespace zinq::algebra
