/*
 * Records which cached inferred views are still current and turns artifact summaries into JSON
 * text and back. Views form a chain: the RDFS view names the head it was derived from, the OWL RL
 * view the RDFS revision, the custom view the OWL RL revision, so one outdated link makes the
 * links after it outdated too. Summaries are written with a fixed member order. Only the custom
 * summary is read back here, by a token handler that checks each value as it arrives, keeps the
 * first error and yields the summary once parsing has ended.
 */
#include <zinq/reasoner/artifacts.hpp>

#include <array>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include <zinq/storage/storage_context.hpp>

namespace zinq::reasoner {

// An absent cid becomes the text "none", so two absent ones compare equal: a view recorded without
// a source counts as current for a context without a head.
std::string cid_text_or_none(const std::optional<blockstore::Cid>& cid) {
  return cid ? blockstore::cid_hex(*cid) : std::string("none");
}

ArtifactKey artifact_key(const InferredView& view) {
  return {blockstore::cid_hex(view.revision), cid_text_or_none(view.source)};
}

std::optional<ArtifactKey> lookup_inferred_view(const storage::StorageContext& context,
                                                std::string_view profile) {
  auto record = context.inferred_view_cache_get(std::string(profile));
  // An outer result without a value and an inner one without a record both give nullopt, so
  // callers treat a view that could not be read like one that was not stored.
  if (!record || !*record) return std::nullopt;
  return ArtifactKey{blockstore::cid_hex((*record)->revision), cid_text_or_none((*record)->source)};
}

InferredArtifactKeys inferred_artifact_keys(const storage::StorageContext& context) {
  InferredArtifactKeys keys;
  keys.head = cid_text_or_none(context.head);
  keys.rdfs = lookup_inferred_view(context, kRdfsProfile);
  keys.owl_rl = lookup_inferred_view(context, kOwlRlProfile);
  keys.custom = lookup_inferred_view(context, kCustomProfile);
  return keys;
}

bool rdfs_current(const InferredArtifactKeys& keys) {
  return keys.rdfs && keys.rdfs->source == keys.head;
}
// Checks the link below first, then its own. With head H, an RDFS view R1 made from H and an OWL
// RL view made from R1, both are current; once RDFS is rebuilt as R2, the OWL RL view still names
// R1 and is stale.
bool owl_rl_current(const InferredArtifactKeys& keys) {
  return rdfs_current(keys) && keys.owl_rl && keys.owl_rl->source == keys.rdfs->revision;
}
bool custom_chain_current(const InferredArtifactKeys& keys) {
  return owl_rl_current(keys) && keys.custom && keys.custom->source == keys.owl_rl->revision;
}
// A missing view anywhere in the chain also counts as stale, since each link needs its key to be
// present.
bool custom_artifact_chain_stale(const storage::StorageContext& context) {
  return !custom_chain_current(inferred_artifact_keys(context));
}

namespace {

using Json = nlohmann::ordered_json;

// An absent text is written as null and its member stays in place; the custom decoder reads null
// back as absent.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// No indentation, and bytes that are not valid UTF-8 become the replacement character; the default
// error handler would throw on them instead.
std::string compact(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The ordered JSON type keeps members in the order they are assigned, so moving an assignment
// changes the stored bytes.
std::string encode_summary(const RdfsArtifactSummary& s) {
  Json provenance = Json::array();
  for (const auto& p : s.provenance) {
    Json record = Json::object();
    record["rule"] = p.rule;
    record["inferred_subject"] = p.inferred_subject;
    record["inferred_predicate"] = p.inferred_predicate;
    record["inferred_object"] = p.inferred_object;
    record["premise_count"] = p.premise_count;
    provenance.push_back(std::move(record));
  }
  Json json = Json::object();
  json["profile"] = kRdfsProfile;
  json["source_head"] = optional_text(s.source_head);
  json["workspace_head"] = optional_text(s.workspace_head);
  json["asserted_triples"] = s.asserted_triples;
  json["total_triples"] = s.total_triples;
  json["inferred_triples"] = s.inferred_triples;
  json["iterations"] = s.iterations;
  json["provenance"] = std::move(provenance);
  return compact(json);
}

std::string encode_summary(const OwlRlArtifactSummary& s) {
  Json json = Json::object();
  json["profile"] = kOwlRlProfile;
  json["source_head"] = optional_text(s.source_head);
  json["workspace_head"] = optional_text(s.workspace_head);
  json["rdfs_revision"] = s.rdfs_revision;
  json["asserted_triples"] = s.asserted_triples;
  json["rdfs_base_triples"] = s.rdfs_base_triples;
  json["total_triples"] = s.total_triples;
  json["inferred_triples"] = s.inferred_triples;
  json["iterations"] = s.iterations;
  return compact(json);
}

std::string encode_summary(const CustomArtifactSummary& s) {
  Json json = Json::object();
  // These nine assignments follow the order of kSlotNames, which the decoder relies on for the
  // array form.
  json["profile"] = kCustomProfile;
  json["rule_set_id"] = s.rule_set_id;
  json["program_fingerprint"] = s.program_fingerprint;
  json["source_head"] = optional_text(s.source_head);
  json["workspace_head"] = optional_text(s.workspace_head);
  json["owl_revision"] = s.owl_revision;
  json["rule_count"] = s.rule_count;
  json["inferred_triples"] = s.inferred_triples;
  json["execution_mode"] = s.execution_mode;
  return compact(json);
}

namespace {

// The nine members of a custom summary, in their stored order.
enum class Slot : std::uint8_t {
  Profile, RuleSetId, ProgramFingerprint, SourceHead, WorkspaceHead, OwlRevision, RuleCount,
  InferredTriples, ExecutionMode,
};
// Indexed by the value of Slot: key() and assign() cast between the two, so a new member must be
// put at the same position in both lists.
constexpr std::array<std::string_view, 9> kSlotNames = {
    "profile", "rule_set_id", "program_fingerprint", "source_head", "workspace_head",
    "owl_revision", "rule_count", "inferred_triples", "execution_mode"};

// OptionalText members may be null or left out of an object; Text and Count members must be given.
enum class Kind : std::uint8_t { Text, OptionalText, Count };
Kind kind_of(Slot slot) {
  switch (slot) {
    case Slot::SourceHead:
    case Slot::WorkspaceHead:
      return Kind::OptionalText;
    case Slot::RuleCount:
    case Slot::InferredTriples:
      return Kind::Count;
    default:
      return Kind::Text;
  }
}

struct Null {};
// Marks a value that no known member accepts, such as a boolean, a float or a nested container; an
// unknown member may still hold one.
struct Other {};
using Value = std::variant<std::string, std::uint64_t, Null, Other>;

// Reads the summary token by token, which lets it see a member that the text gives twice.
class CustomSummarySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Null{}); }
  bool boolean(bool) override { return scalar(Other{}); }
  // The parser reports negative integers here, so a rule_count of -1 is refused while 1 arrives as
  // unsigned.
  bool number_integer(number_integer_t) override { return scalar(Other{}); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::uint64_t{value}); }
  // An integer too large for 64 bits also arrives as a float and is therefore refused as a count,
  // not wrapped.
  bool number_float(number_float_t, const string_t&) override { return scalar(Other{}); }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t&) override { return scalar(Other{}); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Names inside nested containers are neither matched nor checked for repeats; only those of
    // the top object are.
    if (depth_ != 1) return true;
    // Unknown names are recorded too, so a repeated unknown member fails just like a repeated
    // known one.
    if (!names_.insert(name).second) return fail("member \"" + name + "\" is given twice");
    current_.reset();
    for (std::size_t i = 0; i < kSlotNames.size(); ++i) {
      if (kSlotNames[i] == name) current_ = static_cast<Slot>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(std::string("malformed JSON: ") + e.what());
  }

  // To be called after parsing. The recorded error comes first, then the array length, then
  // missing members; with nine array elements no slot can be missing, so the last check matters
  // for objects.
  [[nodiscard]] std::expected<CustomArtifactSummary, std::string> result() const {
    if (error_) return std::unexpected(*error_);
    if (!top_is_array_ && !top_is_object_) return std::unexpected("not a JSON object or array");
    if (top_is_array_ && elements_ != kSlotNames.size()) {
      return std::unexpected("an array summary holds " + std::to_string(elements_) +
                             " values instead of 9");
    }
    for (std::size_t i = 0; i < kSlotNames.size(); ++i) {
      if (!given_[i] && kind_of(static_cast<Slot>(i)) != Kind::OptionalText) {
        return std::unexpected("member \"" + std::string(kSlotNames[i]) + "\" is missing");
      }
    }
    return summary_;
  }

 private:
  // Keeps the first message only. The false returned here travels back through the handler and
  // stops the parser.
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // The outermost container fixes which form the summary has. A deeper one is judged as a single
  // value when it opens at depth 1, and what it holds is then skipped by scalar().
  bool open(bool array) {
    if (depth_ == 0) {
      (array ? top_is_array_ : top_is_object_) = true;
      ++depth_;
      return true;
    }
    // A nested container is never a valid value of a known member.
    if (depth_ == 1 && !assign(Other{})) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Value value) {
    if (depth_ == 0) return fail("not a JSON object or array");
    // Content of a nested container, which is reached only under an unknown member.
    if (depth_ > 1) return true;
    return assign(std::move(value));
  }

  // A value at the top level: the current member's, or the next array element.
  bool assign(Value value) {
    std::optional<Slot> slot = current_;
    if (top_is_array_) {
      // Counts elements beyond the ninth as well, so that result() can name the real length, for
      // example 10.
      const std::size_t index = elements_++;
      if (index >= kSlotNames.size()) return true;  // the length check reports it
      slot = static_cast<Slot>(index);
    }
    // The name is used up by its value; key() sets it again for the next member.
    current_.reset();
    if (!slot) return true;  // an unknown member
    const auto i = static_cast<std::size_t>(*slot);
    given_[i] = true;
    const std::string name(kSlotNames[i]);
    switch (kind_of(*slot)) {
      case Kind::Count:
        if (const auto* n = std::get_if<std::uint64_t>(&value)) {
          (*slot == Slot::RuleCount ? summary_.rule_count : summary_.inferred_triples) = *n;
          return true;
        }
        return fail("member \"" + name + "\" is not an unsigned integer");
      case Kind::OptionalText:
        // The field keeps its initial state, while given_ already records that the member was
        // present.
        if (std::holds_alternative<Null>(value)) return true;
        [[fallthrough]];
      case Kind::Text: {
        auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) return fail("member \"" + name + "\" is not a string");
        switch (*slot) {
          case Slot::RuleSetId: summary_.rule_set_id = std::move(*text); break;
          case Slot::ProgramFingerprint: summary_.program_fingerprint = std::move(*text); break;
          case Slot::SourceHead: summary_.source_head = std::move(*text); break;
          case Slot::WorkspaceHead: summary_.workspace_head = std::move(*text); break;
          case Slot::OwlRevision: summary_.owl_revision = std::move(*text); break;
          case Slot::ExecutionMode: summary_.execution_mode = std::move(*text); break;
          default: break;  // profile: any text
        }
        return true;
      }
    }
    return true;
  }

  // Number of containers open now: 0 outside the text's outermost one, 1 directly inside it.
  int depth_ = 0;
  bool top_is_array_ = false;
  bool top_is_object_ = false;
  std::size_t elements_ = 0;
  std::optional<Slot> current_;
  std::set<std::string> names_;
  std::array<bool, 9> given_{};
  CustomArtifactSummary summary_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<CustomArtifactSummary, std::string> decode_custom_summary(std::string_view bytes) {
  CustomSummarySax sax;
  // The returned flag is not needed, as each path that stops the parse has stored its message in
  // the handler. The final argument makes text after the closing bracket an error.
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json,
                            true);
  return sax.result();
}

}  // namespace zinq::reasoner
