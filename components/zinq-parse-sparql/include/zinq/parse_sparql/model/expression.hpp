// Expressions of FILTER, BIND, projections, GROUP BY, HAVING and ORDER BY. The structure is the
// one the parser built: precedence is decided there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/box.hpp>
#include <zinq/parse_sparql/model/group_pattern.hpp>
#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

enum class BinaryOperator : std::uint8_t {
  Or, And, Equal, NotEqual, Less, Greater, LessOrEqual, GreaterOrEqual,
  Add, Subtract, Multiply, Divide, In,
};

enum class UnaryOperator : std::uint8_t { Not, Plus, Minus };

// The built-in functions in the order of their keywords, STR to REPLACE.
enum class BuiltinFunction : std::uint8_t {
  Str, Lang, LangMatches, Datatype, Bound, Iri, Uri, Bnode, Rand, Abs, Ceil, Floor, Round,
  Concat, StrLen, UCase, LCase, EncodeForUri, Contains, StrStarts, StrEnds, StrBefore, StrAfter,
  Year, Month, Day, Hours, Minutes, Seconds, Timezone, Tz, Now, Uuid, StrUuid, Md5, Sha1,
  Sha256, Sha384, Sha512, Coalesce, If, StrLang, StrDt, SameTerm, IsIri, IsUri, IsBlank,
  IsLiteral, IsNumeric, Regex, Substr, Replace,
};
inline constexpr std::size_t kBuiltinFunctionCount = 52;

enum class AggregateFunction : std::uint8_t { Count, Sum, Min, Max, Avg, Sample, GroupConcat };

// A call names a built-in, or a function by IRI.
using FunctionName = std::variant<SpannedIri, BuiltinFunction>;

struct BinaryExpression;
struct UnaryExpression;
struct FunctionCallExpression;
struct AggregateExpression;
struct ExistsExpression;
struct InExpression;

using SparqlExpression =
    std::variant<SparqlTerm, BinaryExpression, UnaryExpression, FunctionCallExpression,
                 AggregateExpression, ExistsExpression, InExpression>;

struct BinaryExpression {
  BinaryOperator op = BinaryOperator::Equal;
  Box<SparqlExpression> left;
  Box<SparqlExpression> right;
  TextSpan span;
};

struct UnaryExpression {
  UnaryOperator op = UnaryOperator::Not;
  Box<SparqlExpression> operand;
  TextSpan span;
};

struct FunctionCallExpression {
  FunctionName function;
  std::vector<SparqlExpression> arguments;
  TextSpan span;
};

struct AggregateExpression {
  AggregateFunction function = AggregateFunction::Count;
  bool distinct = false;
  OptionalBox<SparqlExpression> argument;  // absent for "*"
  std::optional<std::string> separator;           // GROUP_CONCAT's, escapes decoded
  TextSpan span;
};

struct ExistsExpression {
  bool negated = false;
  GroupPattern group;
  TextSpan span;
};

// IN and NOT IN.
struct InExpression {
  bool negated = false;
  Box<SparqlExpression> expression;
  std::vector<SparqlExpression> list;
  TextSpan span;
};

}  // namespace zinq::parse_sparql::model
