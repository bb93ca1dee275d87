// The query algebra: the one representation in which a statement travels from translation to
// execution. One operator type, `AlgebraOp`, covers query operators, query forms, updates,
// branch views and branch management; a statement's form is the kind of its root.
//
// Every type here is a plain value: a parent owns its children (single children through a Box,
// lists by value), a copy is a deep copy and `==` is structural equality (same kind, equal
// fields, lists element by element, optional parts both absent or both equal, IRIs by text).
// The pattern of an `Exists` expression is copied and compared with its expression but is not
// among the children of the operator that holds the expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zinq/algebra/box.hpp>
#include <zinq/algebra/path.hpp>
#include <zinq/algebra/term.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::algebra {

struct AlgebraOp;
struct Expression;

// ---------------------------------------------------------------------------------------------
// Expressions

// Symbols: "||" "&&" "XOR" "=" "!=" "<" ">" "<=" ">=" "+" "-" "*" "/" "%".
enum class BinaryOperator : std::uint8_t {
  Or, And, Xor, Equal, NotEqual, Less, Greater, LessOrEqual, GreaterOrEqual,
  Add, Subtract, Multiply, Divide, Remainder,
};
// Symbols: "!" "+" "-".
enum class UnaryOperator : std::uint8_t { Not, Plus, Minus };

// The built-in functions, named by builtin_function_name() with their SPARQL names. BOUND, IF,
// COALESCE, IN, NOT IN and EXISTS are expression kinds of their own.
enum class BuiltinFunction : std::uint8_t {
  Str, Lang, LangMatches, Datatype, Iri, Bnode, Rand, Abs, Ceil, Floor, Round, Concat, StrLen,
  UCase, LCase, EncodeForUri, Contains, StrStarts, StrEnds, StrBefore, StrAfter, Year, Month,
  Day, Hours, Minutes, Seconds, Timezone, Tz, Now, Uuid, StrUuid, Md5, Sha1, Sha256, Sha384,
  Sha512, StrLang, StrDt, SameTerm, IsIri, IsBlank, IsLiteral, IsNumeric, Regex, Substr,
  Replace, Triple, Subject, Predicate, Object, IsTriple, LangDir, HasLang, HasLangDir,
  StrLangDir, Adjust,
};
inline constexpr std::size_t kBuiltinFunctionCount = 57;

// COUNT, SUM, MIN, MAX, AVG, SAMPLE, GROUP_CONCAT, or an aggregate named by an IRI.
enum class AggregateKind : std::uint8_t { Count, Sum, Min, Max, Avg, Sample, GroupConcat, Custom };

// An aggregate call. `argument` is absent for "*"; `custom` holds the IRI exactly when `kind` is
// Custom; `separator` is GROUP_CONCAT's.
struct Aggregate {
  AggregateKind kind = AggregateKind::Count;
  std::optional<iri::Iri> custom;
  bool distinct = false;
  OptionalBox<Expression> argument;
  std::optional<std::string> separator;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

// A constant or a variable.
struct Leaf {
  TermPattern term;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Binary {
  BinaryOperator op = BinaryOperator::Equal;
  Box<Expression> left;
  Box<Expression> right;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Unary {
  UnaryOperator op = UnaryOperator::Not;
  Box<Expression> operand;
  friend bool operator==(const Unary&, const Unary&) = default;
};
// BOUND(?variable); the name without "?".
struct Bound {
  std::string variable;
  friend bool operator==(const Bound&, const Bound&) = default;
};
struct If {
  Box<Expression> condition;
  Box<Expression> then;
  Box<Expression> otherwise;
  friend bool operator==(const If&, const If&) = default;
};
struct Coalesce {
  std::vector<Expression> arguments;
  friend bool operator==(const Coalesce&, const Coalesce&) = default;
};
// operand IN (list).
struct In {
  Box<Expression> operand;
  std::vector<Expression> list;
  friend bool operator==(const In&, const In&) = default;
};
// operand NOT IN (list).
struct NotIn {
  Box<Expression> operand;
  std::vector<Expression> list;
  friend bool operator==(const NotIn&, const NotIn&) = default;
};
// A call of a built-in function.
struct FunctionCall {
  BuiltinFunction function = BuiltinFunction::Str;
  std::vector<Expression> arguments;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
// A call of a function named by IRI.
struct CustomFunction {
  iri::Iri iri;
  std::vector<Expression> arguments;
  friend bool operator==(const CustomFunction&, const CustomFunction&) = default;
};
// EXISTS { pattern } and NOT EXISTS { pattern }.
struct Exists {
  Box<AlgebraOp> pattern;
  bool negated = false;
  friend bool operator==(const Exists&, const Exists&) = default;
};

// The kinds in their fixed order: Leaf, Binary, Unary, Bound, If, Coalesce, In, NotIn,
// FunctionCall, CustomFunction, Aggregate, Exists.
struct Expression : std::variant<Leaf, Binary, Unary, Bound, If, Coalesce, In, NotIn,
                                 FunctionCall, CustomFunction, Aggregate, Exists> {
  using variant::variant;
  friend bool operator==(const Expression&, const Expression&) = default;
};

// ---------------------------------------------------------------------------------------------
// Operator records

struct OrderCondition {
  Expression expression;
  bool ascending = true;  // false for DESC
  friend bool operator==(const OrderCondition&, const OrderCondition&) = default;
};

// One aggregate of a Group: its result goes to `variable` (a name without "?").
struct AggregateBinding {
  std::string variable;
  Aggregate aggregate;
  friend bool operator==(const AggregateBinding&, const AggregateBinding&) = default;
};

enum class ExpandDirection : std::uint8_t { Out, In, Both };

// The dataset given by FROM / FROM NAMED of a query or USING / USING NAMED of an update.
struct DatasetGraphs {
  std::vector<iri::Iri> default_graphs;
  std::vector<iri::Iri> named_graphs;
  friend bool operator==(const DatasetGraphs&, const DatasetGraphs&) = default;
};

// Targets of graph management.
struct SingleGraph {
  iri::Iri iri;
  friend bool operator==(const SingleGraph&, const SingleGraph&) = default;
};
struct DefaultGraph {
  friend bool operator==(const DefaultGraph&, const DefaultGraph&) = default;
};
struct NamedGraphs {
  friend bool operator==(const NamedGraphs&, const NamedGraphs&) = default;
};
struct AllGraphs {
  friend bool operator==(const AllGraphs&, const AllGraphs&) = default;
};
using GraphTarget = std::variant<SingleGraph, DefaultGraph, NamedGraphs, AllGraphs>;

struct ClearGraph {
  bool silent = false;
  GraphTarget target;
  friend bool operator==(const ClearGraph&, const ClearGraph&) = default;
};
struct DropGraph {
  bool silent = false;
  GraphTarget target;
  friend bool operator==(const DropGraph&, const DropGraph&) = default;
};
struct CreateGraph {
  bool silent = false;
  iri::Iri graph;
  friend bool operator==(const CreateGraph&, const CreateGraph&) = default;
};
struct AddGraph {
  bool silent = false;
  GraphTarget source;
  GraphTarget destination;
  friend bool operator==(const AddGraph&, const AddGraph&) = default;
};
struct CopyGraph {
  bool silent = false;
  GraphTarget source;
  GraphTarget destination;
  friend bool operator==(const CopyGraph&, const CopyGraph&) = default;
};
struct MoveGraph {
  bool silent = false;
  GraphTarget source;
  GraphTarget destination;
  friend bool operator==(const MoveGraph&, const MoveGraph&) = default;
};
// In this order: Clear, Drop, Create, Add, Copy, Move.
using GraphOperation =
    std::variant<ClearGraph, DropGraph, CreateGraph, AddGraph, CopyGraph, MoveGraph>;

struct CreateBranch {
  std::string name;
  std::optional<std::string> from;
  friend bool operator==(const CreateBranch&, const CreateBranch&) = default;
};
struct DropBranch {
  std::string name;
  bool silent = false;
  friend bool operator==(const DropBranch&, const DropBranch&) = default;
};
using BranchOperation = std::variant<CreateBranch, DropBranch>;

// ---------------------------------------------------------------------------------------------
// Operators, in the order of their kinds (0 to 31)

struct Bgp {
  std::vector<TriplePattern> patterns;
  friend bool operator==(const Bgp&, const Bgp&) = default;
};
struct Join {
  Box<AlgebraOp> left;
  Box<AlgebraOp> right;
  friend bool operator==(const Join&, const Join&) = default;
};
// OPTIONAL: `expression` is the filter of the optional part.
struct LeftJoin {
  Box<AlgebraOp> left;
  Box<AlgebraOp> right;
  std::optional<Expression> expression;
  friend bool operator==(const LeftJoin&, const LeftJoin&) = default;
};
struct Union {
  std::vector<AlgebraOp> branches;
  friend bool operator==(const Union&, const Union&) = default;
};
struct Filter {
  Box<AlgebraOp> input;
  Expression expression;
  friend bool operator==(const Filter&, const Filter&) = default;
};
// GRAPH: `graph` is an IRI or a variable.
struct Graph {
  Box<AlgebraOp> input;
  TermPattern graph;
  friend bool operator==(const Graph&, const Graph&) = default;
};
struct Extend {
  Box<AlgebraOp> input;
  std::string variable;
  Expression expression;
  friend bool operator==(const Extend&, const Extend&) = default;
};
struct Project {
  Box<AlgebraOp> input;
  std::vector<std::string> variables;
  friend bool operator==(const Project&, const Project&) = default;
};
struct Distinct {
  Box<AlgebraOp> input;
  friend bool operator==(const Distinct&, const Distinct&) = default;
};
struct Reduced {
  Box<AlgebraOp> input;
  friend bool operator==(const Reduced&, const Reduced&) = default;
};
struct Order {
  Box<AlgebraOp> input;
  std::vector<OrderCondition> conditions;
  friend bool operator==(const Order&, const Order&) = default;
};
struct Slice {
  Box<AlgebraOp> input;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const Slice&, const Slice&) = default;
};
// GROUP BY: the keys are the grouping terms (the translation binds every key expression to a
// variable first, so its keys are variables); each aggregate binds one variable per group.
struct Group {
  Box<AlgebraOp> input;
  std::vector<TermPattern> keys;
  std::vector<AggregateBinding> aggregates;
  friend bool operator==(const Group&, const Group&) = default;
};
struct Minus {
  Box<AlgebraOp> left;
  Box<AlgebraOp> right;
  friend bool operator==(const Minus&, const Minus&) = default;
};
// LATERAL: the right side is evaluated once per solution of the left.
struct Lateral {
  Box<AlgebraOp> left;
  Box<AlgebraOp> right;
  friend bool operator==(const Lateral&, const Lateral&) = default;
};
struct Service {
  Box<AlgebraOp> input;
  TermPattern endpoint;
  bool silent = false;
  friend bool operator==(const Service&, const Service&) = default;
};
// A variable-length walk of the property-graph languages; a `max` of the largest value means
// unbounded.
struct VarLengthExpand {
  Box<AlgebraOp> input;
  std::string from;
  std::string edge;
  std::string to;
  ExpandDirection direction = ExpandDirection::Out;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<TermPattern> types;
  friend bool operator==(const VarLengthExpand&, const VarLengthExpand&) = default;
};
struct Path {
  PathPattern pattern;
  friend bool operator==(const Path&, const Path&) = default;
};
// VALUES: each row is aligned with `variables`; an absent cell is UNDEF.
struct Values {
  std::vector<std::string> variables;
  std::vector<std::vector<std::optional<TermPattern>>> rows;
  friend bool operator==(const Values&, const Values&) = default;
};
// The pattern with one solution that binds nothing.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Construct {
  Box<AlgebraOp> input;
  std::vector<TripleTemplate> templates;
  friend bool operator==(const Construct&, const Construct&) = default;
};
struct Describe {
  Box<AlgebraOp> input;
  std::vector<TermPattern> targets;
  friend bool operator==(const Describe&, const Describe&) = default;
};
struct Ask {
  Box<AlgebraOp> input;
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct InsertData {
  std::vector<TriplePattern> quads;
  friend bool operator==(const InsertData&, const InsertData&) = default;
};
struct DeleteData {
  std::vector<TriplePattern> quads;
  friend bool operator==(const DeleteData&, const DeleteData&) = default;
};
// DELETE { delete_quads } INSERT { insert_quads } WHERE { input }: the templates are quad
// patterns (a template quad outside GRAPH takes WITH's graph); `dataset` is what USING /
// USING NAMED (or else WITH) give the WHERE pattern.
struct Modify {
  Box<AlgebraOp> input;
  std::vector<TriplePattern> delete_quads;
  std::vector<TriplePattern> insert_quads;
  std::optional<DatasetGraphs> dataset;
  friend bool operator==(const Modify&, const Modify&) = default;
};
struct Load {
  bool silent = false;
  iri::Iri source;
  std::optional<iri::Iri> destination;
  friend bool operator==(const Load&, const Load&) = default;
};
struct GraphManagement {
  GraphOperation operation;
  friend bool operator==(const GraphManagement&, const GraphManagement&) = default;
};
struct Branch {
  Box<AlgebraOp> input;
  std::string name;
  friend bool operator==(const Branch&, const Branch&) = default;
};
struct Delta {
  Box<AlgebraOp> input;
  std::string from;
  std::string to;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct History {
  Box<AlgebraOp> input;
  std::string name;
  friend bool operator==(const History&, const History&) = default;
};
struct BranchManagement {
  BranchOperation operation;
  friend bool operator==(const BranchManagement&, const BranchManagement&) = default;
};

// The operator tree. The alternative's index is the kind's number.
struct AlgebraOp
    : std::variant<Bgp, Join, LeftJoin, Union, Filter, Graph, Extend, Project, Distinct, Reduced,
                   Order, Slice, Group, Minus, Lateral, Service, VarLengthExpand, Path, Values,
                   Empty, Construct, Describe, Ask, InsertData, DeleteData, Modify, Load,
                   GraphManagement, Branch, Delta, History, BranchManagement> {
  using variant::variant;
  friend bool operator==(const AlgebraOp&, const AlgebraOp&) = default;
};
inline constexpr std::size_t kAlgebraOpKindCount = 32;

// ---------------------------------------------------------------------------------------------
// Statement

// A prefix (without its colon, possibly empty) and its namespace IRI.
struct PrefixMapping {
  std::string prefix;
  iri::Iri namespace_iri;
  friend bool operator==(const PrefixMapping&, const PrefixMapping&) = default;
};

// What the translation of one statement yields.
struct AlgebraStatement {
  // The statement's PREFIX declarations in order, then the caller's mappings whose prefix the
  // list does not yet hold.
  std::vector<PrefixMapping> prefixes;
  std::optional<iri::Iri> base;
  // FROM / FROM NAMED of a query; absent when the query names none.
  std::optional<DatasetGraphs> dataset;
  AlgebraOp root;
  // An update text of several operations: `root` is the first, these follow in order.
  std::vector<AlgebraOp> following_operations;
  friend bool operator==(const AlgebraStatement&, const AlgebraStatement&) = default;
};

// ---------------------------------------------------------------------------------------------
// Operations

// The child operators in order (left before right, Union's branches in order); empty for the
// leaf kinds. An Exists pattern inside an expression is not a child.
[[nodiscard]] std::vector<const AlgebraOp*> children(const AlgebraOp& op);
[[nodiscard]] std::vector<AlgebraOp*> children(AlgebraOp& op);

// "Bgp", "Join", ... "BranchManagement".
[[nodiscard]] std::string_view kind_name(const AlgebraOp& op);

[[nodiscard]] std::string_view builtin_function_name(BuiltinFunction function);
[[nodiscard]] std::string_view binary_operator_symbol(BinaryOperator op);
[[nodiscard]] std::string_view unary_operator_symbol(UnaryOperator op);
// "COUNT" ... "GROUP_CONCAT"; "" for Custom (its IRI names it).
[[nodiscard]] std::string_view aggregate_kind_name(AggregateKind kind);

// Variables that the translation makes up (for blank nodes of a pattern, aggregates and
// grouping expressions) have names that no query text can write: they begin with ".". Result
// columns leave them out.
[[nodiscard]] bool is_generated_variable(std::string_view name);

}  // namespace zinq::algebra
