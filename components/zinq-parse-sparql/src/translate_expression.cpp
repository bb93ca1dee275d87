// Translation of expressions: operators, built-in calls, functions named by IRI, aggregates
// (kept where they stand; the query form gathers them into its Group), EXISTS and IN.
#include "translation.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace zinq::parse_sparql::detail {

namespace {

using algebra::BuiltinFunction;
using algebra::Expression;
using M = model::BuiltinFunction;

// The statement model's built-ins (in keyword order) as the algebra's; BOUND, COALESCE and IF
// have forms of their own and are handled before this table is read.
constexpr std::array<BuiltinFunction, model::kBuiltinFunctionCount> kBuiltins = {
    BuiltinFunction::Str,       BuiltinFunction::Lang,      BuiltinFunction::LangMatches,
    BuiltinFunction::Datatype,  BuiltinFunction::Str /*BOUND*/, BuiltinFunction::Iri,
    BuiltinFunction::Iri,       BuiltinFunction::Bnode,     BuiltinFunction::Rand,
    BuiltinFunction::Abs,       BuiltinFunction::Ceil,      BuiltinFunction::Floor,
    BuiltinFunction::Round,     BuiltinFunction::Concat,    BuiltinFunction::StrLen,
    BuiltinFunction::UCase,     BuiltinFunction::LCase,     BuiltinFunction::EncodeForUri,
    BuiltinFunction::Contains,  BuiltinFunction::StrStarts, BuiltinFunction::StrEnds,
    BuiltinFunction::StrBefore, BuiltinFunction::StrAfter,  BuiltinFunction::Year,
    BuiltinFunction::Month,     BuiltinFunction::Day,       BuiltinFunction::Hours,
    BuiltinFunction::Minutes,   BuiltinFunction::Seconds,   BuiltinFunction::Timezone,
    BuiltinFunction::Tz,        BuiltinFunction::Now,       BuiltinFunction::Uuid,
    BuiltinFunction::StrUuid,   BuiltinFunction::Md5,       BuiltinFunction::Sha1,
    BuiltinFunction::Sha256,    BuiltinFunction::Sha384,    BuiltinFunction::Sha512,
    BuiltinFunction::Str /*COALESCE*/, BuiltinFunction::Str /*IF*/, BuiltinFunction::StrLang,
    BuiltinFunction::StrDt,     BuiltinFunction::SameTerm,  BuiltinFunction::IsIri,
    BuiltinFunction::IsIri,     BuiltinFunction::IsBlank,   BuiltinFunction::IsLiteral,
    BuiltinFunction::IsNumeric, BuiltinFunction::Regex,     BuiltinFunction::Substr,
    BuiltinFunction::Replace,
};

// Indexed by the value of model::BinaryOperator, so the order must match that enum. In has no
// entry; expression() handles it before it reads this table.
constexpr std::array<algebra::BinaryOperator, 12> kBinary = {
    algebra::BinaryOperator::Or,          algebra::BinaryOperator::And,
    algebra::BinaryOperator::Equal,       algebra::BinaryOperator::NotEqual,
    algebra::BinaryOperator::Less,        algebra::BinaryOperator::Greater,
    algebra::BinaryOperator::LessOrEqual, algebra::BinaryOperator::GreaterOrEqual,
    algebra::BinaryOperator::Add,         algebra::BinaryOperator::Subtract,
    algebra::BinaryOperator::Multiply,    algebra::BinaryOperator::Divide,
};

// Indexed by the value of model::UnaryOperator in the same way.
constexpr std::array<algebra::UnaryOperator, 3> kUnary = {
    algebra::UnaryOperator::Not, algebra::UnaryOperator::Plus, algebra::UnaryOperator::Minus};

constexpr std::string_view kTypeNameFunction = "urn:zinq:type";

// Compares whole IRIs, case included: xsd:integer is known, while xsd:date and xsd:Integer are
// not. The caller must pass a resolved IRI, since a prefixed or relative form would not match.
bool is_known_function_iri(std::string_view iri) {
  constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";
  constexpr std::array<std::string_view, 7> kCasts = {"string", "integer", "decimal", "double",
                                                      "float",  "boolean", "dateTime"};
  if (iri == kTypeNameFunction) return true;
  if (!iri.starts_with(kXsd)) return false;
  for (const std::string_view cast : kCasts) {
    if (iri.substr(kXsd.size()) == cast) return true;
  }
  return false;
}

}  // namespace

// Keeps the order of the list and stops at the first item that fails, returning that item's error.
// An empty list gives an empty vector.
Translated<std::vector<Expression>> Translator::expression_list(
    const std::vector<model::SparqlExpression>& list) {
  std::vector<Expression> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto e = expression(item);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Takes arguments that are already translated. BOUND, COALESCE and IF become nodes of their own,
// and the rest become a FunctionCall that carries the algebra's name for the function.
Translated<Expression> Translator::builtin_call(model::BuiltinFunction function,
                                                std::vector<Expression> arguments) const {
  switch (function) {
    case M::Bound: {
      const algebra::PatternVariable* variable = nullptr;
      // The variable stays null unless there is exactly one argument and it is a bare variable:
      // BOUND(?x) passes, while BOUND(?x + 1) and BOUND(?x, ?y) end in the error below.
      if (arguments.size() == 1) {
        if (const auto* leaf = std::get_if<algebra::Leaf>(&arguments.front())) {
          variable = std::get_if<algebra::PatternVariable>(&leaf->term);
        }
      }
      if (variable == nullptr) {
        return std::unexpected(
            tokenizer::InvalidIri{"BOUND requires a single variable argument"});
      }
      return algebra::Bound{variable->name};
    }
    case M::Coalesce: return algebra::Coalesce{std::move(arguments)};
    case M::If: {
      // A missing argument stands as the term "a"; arguments after the third are dropped.
      while (arguments.size() < 3) arguments.emplace_back(algebra::Leaf{algebra::RdfType{}});
      // Indexing up to 2 is valid here because the loop above has filled the list to at least
      // three: IF(?c, 1) arrives as ?c, 1 and the filler term.
      return algebra::If{std::move(arguments[0]), std::move(arguments[1]),
                         std::move(arguments[2])};
    }
    case M::Iri:
    case M::Uri:
      // A relative text resolves against the query's BASE: the base travels as a second
      // argument.
      if (base_ && arguments.size() == 1) {
        arguments.emplace_back(algebra::Leaf{algebra::TermPattern(algebra::IriRef(*base_))});
      }
      return algebra::FunctionCall{BuiltinFunction::Iri, std::move(arguments)};
    default:
      // The enum value is the index, so the Str entries marked BOUND, COALESCE and IF only hold
      // their places and keep the later entries aligned.
      return algebra::FunctionCall{kBuiltins[static_cast<std::size_t>(function)],
                                   std::move(arguments)};
  }
}

// Tries the alternatives of the model's variant one by one and translates operands before the node
// that holds them. The first error ends the work and is returned unchanged; it is wrapped anew
// only where the failed result has another type than this method's.
Translated<Expression> Translator::expression(const model::SparqlExpression& value) {
  if (const auto* t = std::get_if<model::SparqlTerm>(&value)) {
    auto translated = term(*t, BlankNodes::AsVariables);
    if (!translated) return std::unexpected(std::move(translated.error()));
    return algebra::Leaf{std::move(*translated)};
  }
  if (const auto* b = std::get_if<model::BinaryExpression>(&value)) {
    // The left side goes first, so when both sides fail the error of the left one is reported.
    auto left = expression(*b->left);
    if (!left) return left;
    auto right = expression(*b->right);
    if (!right) return right;
    // Here the right side is a single expression, so `a IN b` becomes an In whose list has the one
    // member b. This must come before the kBinary lookup, which has no entry for it.
    if (b->op == model::BinaryOperator::In) {
      std::vector<Expression> list;
      list.push_back(std::move(*right));
      return algebra::In{std::move(*left), std::move(list)};
    }
    return algebra::Binary{kBinary[static_cast<std::size_t>(b->op)], std::move(*left),
                           std::move(*right)};
  }
  if (const auto* u = std::get_if<model::UnaryExpression>(&value)) {
    auto operand = expression(*u->operand);
    if (!operand) return operand;
    return algebra::Unary{kUnary[static_cast<std::size_t>(u->op)], std::move(*operand)};
  }
  if (const auto* call = std::get_if<model::FunctionCallExpression>(&value)) {
    auto arguments = expression_list(call->arguments);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    if (const auto* builtin = std::get_if<model::BuiltinFunction>(&call->function)) {
      return builtin_call(*builtin, std::move(*arguments));
    }
    // Resolved before the comparison, because the known functions are recognised by their full IRI
    // text.
    auto iri = resolve_iri_ref(std::get<model::SpannedIri>(call->function));
    if (!iri) return std::unexpected(std::move(iri.error()));
    // The functions known by IRI: the XSD constructors (one argument each) and the system's
    // type-name function. Another IRI is refused here rather than answering nothing.
    if (is_known_function_iri(iri->text())) {
      // xsd:integer(?x) passes and xsd:integer(?x, ?y) is refused. The type-name function is
      // exempt from this count.
      if (iri->text() != kTypeNameFunction && arguments->size() != 1) {
        return std::unexpected(tokenizer::InvalidIri{"the cast <" + std::string(iri->text()) +
                                                     "> takes one argument"});
      }
      return algebra::CustomFunction{std::move(*iri), std::move(*arguments)};
    }
    return std::unexpected(
        tokenizer::InvalidIri{"unknown function <" + std::string(iri->text()) + ">"});
  }
  if (const auto* a = std::get_if<model::AggregateExpression>(&value)) {
    algebra::Aggregate out;
    // An aggregate without an argument, as COUNT(*) is written, leaves out.argument at its
    // default.
    if (a->argument) {
      auto argument = expression(*a->argument);
      if (!argument) return argument;
      out.argument = std::move(*argument);
    }
    // The cast carries the number over, so both enums must list the aggregates in the same order.
    out.kind = static_cast<algebra::AggregateKind>(a->function);
    out.distinct = a->distinct;
    out.separator = a->separator;
    return out;
  }
  if (const auto* exists = std::get_if<model::ExistsExpression>(&value)) {
    // The pattern is translated as a full group, so its FILTERs lie inside the Exists and not
    // around it.
    auto pattern = group(exists->group);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    return algebra::Exists{std::move(*pattern), exists->negated};
  }
  // The last alternative is taken without a test. If the model gains another kind of expression,
  // it needs a branch above, or std::get throws std::bad_variant_access here.
  const auto& in = std::get<model::InExpression>(value);
  // The list is translated before the tested expression, so its error wins when both fail.
  auto list = expression_list(in.list);
  if (!list) return std::unexpected(std::move(list.error()));
  auto tested = expression(*in.expression);
  if (!tested) return tested;
  if (in.negated) return algebra::NotIn{std::move(*tested), std::move(*list)};
  return algebra::In{std::move(*tested), std::move(*list)};
}

}  // namespace zinq::parse_sparql::detail
