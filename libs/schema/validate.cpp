// Validation: the keyword evaluator, its budgets and its annotations.
#include <cstdlib>
#include <array>
#include <set>
#include <unordered_map>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "schema/internal/decimal.hpp"
#include "schema/schema.hpp"
#include "schema/internal/text.hpp"
#include "schema/internal/uri.hpp"

namespace moltravine::schema {

namespace {

using json::JsonType;
using json::JsonValue;

// The outcome of one node and the annotations it carries for its parent's unevaluated keywords.
struct NodeResult {
  std::set<std::string, std::less<>> evaluated_properties;
  std::set<uint64_t> evaluated_items;
  bool valid = true;
  bool all_items_evaluated = false;
};

// A passing sub-result lends its annotations; a failing one lends nothing. Validity is the
// caller's to combine.
void merge_node_result(NodeResult& target, NodeResult&& sub) {
  if (!sub.valid) return;
  target.evaluated_properties.merge(sub.evaluated_properties);
  target.evaluated_items.merge(sub.evaluated_items);
  if (sub.all_items_evaluated) target.all_items_evaluated = true;
}

std::string_view type_name(const JsonValue& value) {
  switch (value.type()) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return "boolean";
    case JsonType::Number: return "number";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
  }
  return "";
}

bool matches_type(const JsonValue& instance, std::string_view name) {
  if (name == "integer" && instance.is_number()) {
    const auto d = parse_decimal(instance.number_text());
    return d && d->is_integral();
  }
  return name == type_name(instance);
}

// A non-negative integral number, read through a double and saturated to 64 bits.
std::optional<uint64_t> count_keyword_value(const JsonValue& value) {
  const std::string* text = value.if_number_text();
  if (!text) return std::nullopt;
  const auto d = parse_decimal(*text);
  if (!d || !d->is_integral() || d->negative) return std::nullopt;
  const double x = std::strtod(text->c_str(), nullptr);
  if (!(x < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

std::string json_text(const JsonValue& value) {
  auto text = json::json_to_string(value);
  return text ? std::move(*text) : std::string();
}

std::string keyword_location(const std::string& location, std::string_view keyword) {
  std::string out = location;
  out.push_back('/');
  out.append(keyword);
  return out;
}

// The keywords the evaluator reads, found in one pass over a schema object's members rather than
// one search per keyword.
constexpr std::array<std::string_view, 39> kKeywords = {
    "$ref",
    "$dynamicRef",
    "type",
    "enum",
    "const",
    "minimum",
    "maximum",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "multipleOf",
    "minLength",
    "maxLength",
    "pattern",
    "minItems",
    "maxItems",
    "uniqueItems",
    "prefixItems",
    "items",
    "contains",
    "minContains",
    "maxContains",
    "minProperties",
    "maxProperties",
    "required",
    "dependentRequired",
    "properties",
    "patternProperties",
    "additionalProperties",
    "propertyNames",
    "dependentSchemas",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "unevaluatedItems",
    "unevaluatedProperties"};

consteval size_t key(std::string_view name) {
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    if (kKeywords[i] == name) return i;
  }
  throw "not a keyword";
}

struct Keywords {
  std::array<const JsonValue*, kKeywords.size()> values{};
  const JsonValue* operator[](size_t index) const { return values[index]; }
};

Keywords read_keywords(const json::JsonObject& schema) {
  static const std::unordered_map<std::string_view, size_t> index = [] {
    std::unordered_map<std::string_view, size_t> m;
    for (size_t i = 0; i < kKeywords.size(); ++i) m.emplace(kKeywords[i], i);
    return m;
  }();
  Keywords keywords;
  for (const auto& [name, value] : schema) {
    if (auto it = index.find(name); it != index.end()) keywords.values[it->second] = &value;
  }
  return keywords;
}

struct ValidationContext {
  std::vector<std::string> dynamic_scope;
  const CompiledSchema& schema;
  uint64_t steps = 0;
  uint64_t ref_depth = 0;
  bool budget_exhausted = false;
  // Patterns in subschemas that the compile walk did not visit but a reference reaches: compiled
  // on first use in this run, so that such a keyword is applied rather than skipped. Failures are
  // remembered with their message.
  RegexTable late_patterns;
  std::map<std::string, std::string, std::less<>> late_pattern_failures;
};

class Evaluator {
 public:
  explicit Evaluator(ValidationContext& context) : ctx_(context) {}

  NodeResult evaluate_node(const JsonValue& node, const std::string& base, const JsonValue& instance,
                           const std::string& location, std::vector<ValidationError>& errors) {
    std::string resource = base;
    if (const JsonValue* id = node.get("$id"); id && id->is_string()) {
      resource = std::string(uri_without_fragment(resolve_uri(base, id->as_string())));
    }
    auto& scope = ctx_.dynamic_scope;
    if (!scope.empty() && scope.back() == resource) return evaluate_keywords(node, base, instance, location, errors);
    scope.push_back(std::move(resource));
    NodeResult result = evaluate_keywords(node, base, instance, location, errors);
    scope.pop_back();
    return result;
  }

 private:
  void push_error(std::vector<ValidationError>& errors, std::string location, std::string message) {
    if (errors.size() >= ctx_.schema.max_errors) return;
    errors.push_back({pointer_from_segments(instance_path_), std::move(location), std::move(message)});
  }

  // Evaluates `node` against a child of the instance, with `segment` on the instance path.
  NodeResult descend(const JsonValue& node, const std::string& base, const JsonValue& child, std::string segment,
                     const std::string& location, std::vector<ValidationError>& errors) {
    instance_path_.push_back(std::move(segment));
    NodeResult result = evaluate_node(node, base, child, location, errors);
    instance_path_.pop_back();
    return result;
  }

  NodeResult evaluate_keywords(const JsonValue& node, const std::string& given_base, const JsonValue& instance,
                               const std::string& location, std::vector<ValidationError>& errors) {
    NodeResult result;
    if (++ctx_.steps > ctx_.schema.max_steps) {
      ctx_.budget_exhausted = true;
      result.valid = false;
      return result;
    }
    if (const bool* b = node.if_bool()) {
      if (!*b) {
        push_error(errors, location, "no value is allowed here");
        result.valid = false;
      }
      return result;
    }
    const json::JsonObject* schema = node.if_object();
    if (!schema) {
      result.valid = false;
      return result;
    }
    std::string base = given_base;
    if (const JsonValue* id = node.get("$id"); id && id->is_string()) {
      base = std::string(uri_without_fragment(resolve_uri(given_base, id->as_string())));
    }

    const Keywords kw = read_keywords(*schema);
    references(kw, base, instance, location, errors, result);
    type_enum_const(kw, instance, location, errors, result);
    switch (instance.type()) {
      case JsonType::Number: numbers(kw, instance, location, errors, result); break;
      case JsonType::String: strings(kw, instance, location, errors, result); break;
      case JsonType::Array:
        array_counts(kw, instance, location, errors, result);
        array_applicators(kw, base, instance, location, errors, result);
        break;
      case JsonType::Object:
        object_counts(kw, instance, location, errors, result);
        object_applicators(kw, base, instance, location, errors, result);
        break;
      default: break;
    }
    in_place_applicators(kw, base, instance, location, errors, result);
    unevaluated(kw, base, instance, location, errors, result);
    return result;
  }

  void references(const Keywords& kw, const std::string& base, const JsonValue& instance,
                  const std::string& location, std::vector<ValidationError>& errors, NodeResult& result) {
    for (const std::string_view keyword : {std::string_view("$ref"), std::string_view("$dynamicRef")}) {
      const JsonValue* value = keyword == "$ref" ? kw[key("$ref")] : kw[key("$dynamicRef")];
      if (!value || !value->is_string()) continue;
      const std::string at = keyword_location(location, keyword);
      const auto target = keyword == "$ref"
                              ? resolve_ref(ctx_.schema, base, value->as_string())
                              : resolve_dynamic_ref(ctx_.schema, ctx_.dynamic_scope, base, value->as_string());
      if (!target) {
        push_error(errors, at, base::format("unresolvable reference {}", quote_text(value->as_string())));
        result.valid = false;
        continue;
      }
      if (ctx_.ref_depth + 1 > ctx_.schema.max_ref_depth) {
        push_error(errors, at, "$ref nesting exceeds the limit");
        result.valid = false;
        continue;
      }
      ++ctx_.ref_depth;
      NodeResult sub = evaluate_node(*target->node, target->base, instance, at, errors);
      --ctx_.ref_depth;
      if (!sub.valid) result.valid = false;
      merge_node_result(result, std::move(sub));
    }
  }

  void type_enum_const(const Keywords& kw, const JsonValue& instance, const std::string& location,
                       std::vector<ValidationError>& errors, NodeResult& result) {
    if (const JsonValue* type = kw[key("type")]) {
      std::optional<bool> passes;
      if (const std::string* name = type->if_string()) {
        passes = matches_type(instance, *name);
      } else if (const auto* names = type->if_array()) {
        passes = false;
        for (const JsonValue& name : *names) {
          if (name.is_string() && matches_type(instance, name.as_string())) {
            passes = true;
            break;
          }
        }
      }
      if (passes && !*passes) {
        push_error(errors, keyword_location(location, "type"),
                   base::format("expected {}, found {}", json_text(*type), type_name(instance)));
        result.valid = false;
      }
    }
    if (const JsonValue* values = kw[key("enum")]; values && values->is_array()) {
      bool found = false;
      for (const JsonValue& v : values->as_array()) {
        if (json_equal(v, instance)) {
          found = true;
          break;
        }
      }
      if (!found) {
        push_error(errors, keyword_location(location, "enum"), "value is not one of the allowed values");
        result.valid = false;
      }
    }
    if (const JsonValue* value = kw[key("const")]; value && !json_equal(*value, instance)) {
      push_error(errors, keyword_location(location, "const"), base::format("value must equal {}", json_text(*value)));
      result.valid = false;
    }
  }

  void numbers(const Keywords& kw, const JsonValue& instance, const std::string& location,
               std::vector<ValidationError>& errors, NodeResult& result) {
    const auto value = parse_decimal(instance.number_text());
    if (!value) return;
    using Test = bool (*)(std::strong_ordering);
    struct Bound {
      std::string_view keyword;
      size_t index;
      Test passes;
    };
    static constexpr Bound kBounds[] = {
        {"minimum", key("minimum"), [](std::strong_ordering o) { return o != std::strong_ordering::less; }},
        {"maximum", key("maximum"), [](std::strong_ordering o) { return o != std::strong_ordering::greater; }},
        {"exclusiveMinimum", key("exclusiveMinimum"), [](std::strong_ordering o) { return o == std::strong_ordering::greater; }},
        {"exclusiveMaximum", key("exclusiveMaximum"), [](std::strong_ordering o) { return o == std::strong_ordering::less; }},
    };
    for (const Bound& b : kBounds) {
      const JsonValue* bound = kw[b.index];
      if (!bound || !bound->is_number()) continue;
      const auto limit = parse_decimal(bound->number_text());
      if (!limit) continue;
      if (!b.passes(compare_decimals(*value, *limit))) {
        push_error(errors, keyword_location(location, b.keyword), base::format("value violates {} {}", b.keyword, json_text(*bound)));
        result.valid = false;
      }
    }
    if (const JsonValue* divisor = kw[key("multipleOf")]; divisor && divisor->is_number()) {
      const auto d = parse_decimal(divisor->number_text());
      if (!d) return;
      bool multiple;
      switch (is_multiple_of(*value, *d)) {
        case MultipleAnswer::Yes: multiple = true; break;
        case MultipleAnswer::No: multiple = false; break;
        default: multiple = multiple_of_fallback(instance, *divisor); break;
      }
      if (!multiple) {
        push_error(errors, keyword_location(location, "multipleOf"), base::format("value is not a multiple of {}", json_text(*divisor)));
        result.valid = false;
      }
    }
  }

  // The compiled program for a pattern text, compiling it for this run when the compile walk did
  // not meet it. On a pattern that does not compile, null and the message in `failure`.
  const SchemaRegex* pattern_program(const std::string& text, std::string& failure) {
    if (auto it = ctx_.schema.patterns.find(text); it != ctx_.schema.patterns.end()) return &it->second;
    if (auto it = ctx_.late_patterns.find(text); it != ctx_.late_patterns.end()) return &it->second;
    if (auto it = ctx_.late_pattern_failures.find(text); it != ctx_.late_pattern_failures.end()) {
      failure = it->second;
      return nullptr;
    }
    if (auto r = compile_regex(ctx_.late_patterns, text); !r) {
      failure = r.error();
      ctx_.late_pattern_failures.emplace(text, std::move(r.error()));
      return nullptr;
    }
    return &ctx_.late_patterns.find(text)->second;
  }

  void strings(const Keywords& kw, const JsonValue& instance, const std::string& location,
               std::vector<ValidationError>& errors, NodeResult& result) {
    const std::string& text = instance.as_string();
    const size_t length = base::count_utf8_chars(text);
    if (const JsonValue* v = kw[key("minLength")]) {
      if (const auto n = count_keyword_value(*v); n && length < *n) {
        push_error(errors, keyword_location(location, "minLength"), base::format("string is shorter than {} characters", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* v = kw[key("maxLength")]) {
      if (const auto n = count_keyword_value(*v); n && length > *n) {
        push_error(errors, keyword_location(location, "maxLength"), base::format("string is longer than {} characters", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* pattern = kw[key("pattern")]; pattern && pattern->is_string()) {
      std::string failure;
      const SchemaRegex* program = pattern_program(pattern->as_string(), failure);
      if (!program) {
        push_error(errors, keyword_location(location, "pattern"), std::move(failure));
        result.valid = false;
      } else if (!regex_match(*program, text)) {
        push_error(errors, keyword_location(location, "pattern"),
                   base::format("string does not match {}", quote_text(pattern->as_string())));
        result.valid = false;
      }
    }
  }

  void array_counts(const Keywords& kw, const JsonValue& instance, const std::string& location,
                    std::vector<ValidationError>& errors, NodeResult& result) {
    const auto& items = instance.as_array();
    if (const JsonValue* v = kw[key("minItems")]) {
      if (const auto n = count_keyword_value(*v); n && items.size() < *n) {
        push_error(errors, keyword_location(location, "minItems"), base::format("array has fewer than {} items", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* v = kw[key("maxItems")]) {
      if (const auto n = count_keyword_value(*v); n && items.size() > *n) {
        push_error(errors, keyword_location(location, "maxItems"), base::format("array has more than {} items", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* v = kw[key("uniqueItems")]; v && v->is_bool() && v->as_bool()) {
      for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
          if (json_equal(items[i], items[j])) {
            push_error(errors, keyword_location(location, "uniqueItems"), base::format("items {} and {} are equal", i, j));
            result.valid = false;
            return;
          }
        }
      }
    }
  }

  void array_applicators(const Keywords& kw, const std::string& base, const JsonValue& instance,
                         const std::string& location, std::vector<ValidationError>& errors, NodeResult& result) {
    const auto& items = instance.as_array();
    size_t prefix = 0;
    if (const JsonValue* prefix_items = kw[key("prefixItems")]; prefix_items && prefix_items->is_array()) {
      const auto& schemas = prefix_items->as_array();
      prefix = std::min(schemas.size(), items.size());
      const std::string at = keyword_location(location, "prefixItems");
      for (size_t i = 0; i < prefix; ++i) {
        const std::string index = std::to_string(i);
        NodeResult sub = descend(schemas[i], base, items[i], index, escape_pointer_segment(at, index), errors);
        if (!sub.valid) result.valid = false;
        result.evaluated_items.insert(i);
      }
    }
    if (const JsonValue* rest = kw[key("items")]) {
      const std::string at = keyword_location(location, "items");
      for (size_t i = prefix; i < items.size(); ++i) {
        if (!descend(*rest, base, items[i], std::to_string(i), at, errors).valid) result.valid = false;
      }
      result.all_items_evaluated = true;
    }
    if (const JsonValue* contains = kw[key("contains")]) {
      const std::string at = keyword_location(location, "contains");
      uint64_t matches = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        std::vector<ValidationError> discarded;
        if (descend(*contains, base, items[i], std::to_string(i), at, discarded).valid) {
          ++matches;
          result.evaluated_items.insert(i);
        }
      }
      uint64_t lower = 1;
      if (const JsonValue* v = kw[key("minContains")]) lower = count_keyword_value(*v).value_or(1);
      if (matches < lower) {
        push_error(errors, at, base::format("array contains {} matching items, fewer than {}", matches, lower));
        result.valid = false;
      }
      if (const JsonValue* v = kw[key("maxContains")]) {
        if (const auto upper = count_keyword_value(*v); upper && *upper < matches) {
          push_error(errors, keyword_location(location, "maxContains"),
                     base::format("array contains {} matching items, more than {}", matches, *upper));
          result.valid = false;
        }
      }
    }
  }

  void object_counts(const Keywords& kw, const JsonValue& instance, const std::string& location,
                     std::vector<ValidationError>& errors, NodeResult& result) {
    const auto& members = instance.as_object();
    if (const JsonValue* v = kw[key("minProperties")]) {
      if (const auto n = count_keyword_value(*v); n && members.size() < *n) {
        push_error(errors, keyword_location(location, "minProperties"), base::format("object has fewer than {} properties", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* v = kw[key("maxProperties")]) {
      if (const auto n = count_keyword_value(*v); n && members.size() > *n) {
        push_error(errors, keyword_location(location, "maxProperties"), base::format("object has more than {} properties", *n));
        result.valid = false;
      }
    }
    if (const JsonValue* required = kw[key("required")]; required && required->is_array()) {
      for (const JsonValue& name : required->as_array()) {
        if (name.is_string() && !members.contains(name.as_string())) {
          push_error(errors, keyword_location(location, "required"),
                     base::format("missing required property {}", quote_text(name.as_string())));
          result.valid = false;
        }
      }
    }
    if (const JsonValue* dependent = kw[key("dependentRequired")]; dependent && dependent->is_object()) {
      for (const auto& [name, list] : dependent->as_object()) {
        if (!members.contains(name) || !list.is_array()) continue;
        for (const JsonValue& needed : list.as_array()) {
          if (needed.is_string() && !members.contains(needed.as_string())) {
            push_error(errors, keyword_location(location, "dependentRequired"),
                       base::format("property {} requires {}", quote_text(name), quote_text(needed.as_string())));
            result.valid = false;
          }
        }
      }
    }
  }

  void object_applicators(const Keywords& kw, const std::string& base, const JsonValue& instance,
                          const std::string& location, std::vector<ValidationError>& errors, NodeResult& result) {
    const auto& members = instance.as_object();
    std::set<std::string, std::less<>> matched;
    if (const JsonValue* properties = kw[key("properties")]; properties && properties->is_object()) {
      const std::string at = keyword_location(location, "properties");
      for (const auto& [name, subschema] : properties->as_object()) {
        const auto member = members.find(name);
        if (member == members.end()) continue;
        if (!descend(subschema, base, member->second, name, escape_pointer_segment(at, name), errors).valid) {
          result.valid = false;
        }
        matched.insert(name);
      }
    }
    if (const JsonValue* patterns = kw[key("patternProperties")]; patterns && patterns->is_object()) {
      const std::string at = keyword_location(location, "patternProperties");
      for (const auto& [text, subschema] : patterns->as_object()) {
        std::string failure;
        const SchemaRegex* program = pattern_program(text, failure);
        const std::string sub_at = escape_pointer_segment(at, text);
        if (!program) {
          push_error(errors, sub_at, std::move(failure));
          result.valid = false;
          continue;
        }
        for (const auto& [name, value] : members) {
          if (!regex_match(*program, name)) continue;
          if (!descend(subschema, base, value, name, sub_at, errors).valid) result.valid = false;
          matched.insert(name);
        }
      }
    }
    if (const JsonValue* additional = kw[key("additionalProperties")]) {
      const std::string at = keyword_location(location, "additionalProperties");
      for (const auto& [name, value] : members) {
        if (matched.contains(name)) continue;
        if (!descend(*additional, base, value, name, at, errors).valid) result.valid = false;
        matched.insert(name);
      }
    }
    result.evaluated_properties.merge(matched);
    if (const JsonValue* names = kw[key("propertyNames")]) {
      const std::string at = keyword_location(location, "propertyNames");
      for (const auto& [name, value] : members) {
        const JsonValue name_value(name);
        if (!descend(*names, base, name_value, name, at, errors).valid) result.valid = false;
      }
    }
    if (const JsonValue* dependent = kw[key("dependentSchemas")]; dependent && dependent->is_object()) {
      const std::string at = keyword_location(location, "dependentSchemas");
      for (const auto& [name, subschema] : dependent->as_object()) {
        if (!members.contains(name)) continue;
        NodeResult sub = evaluate_node(subschema, base, instance, escape_pointer_segment(at, name), errors);
        if (!sub.valid) result.valid = false;
        merge_node_result(result, std::move(sub));
      }
    }
  }

  void in_place_applicators(const Keywords& kw, const std::string& base, const JsonValue& instance,
                            const std::string& location, std::vector<ValidationError>& errors, NodeResult& result) {
    if (const JsonValue* all = kw[key("allOf")]; all && all->is_array()) {
      const std::string at = keyword_location(location, "allOf");
      const auto& schemas = all->as_array();
      for (size_t i = 0; i < schemas.size(); ++i) {
        NodeResult sub = evaluate_node(schemas[i], base, instance, escape_pointer_segment(at, std::to_string(i)), errors);
        if (!sub.valid) result.valid = false;
        merge_node_result(result, std::move(sub));
      }
    }
    if (const JsonValue* any = kw[key("anyOf")]; any && any->is_array()) {
      const std::string at = keyword_location(location, "anyOf");
      const auto& schemas = any->as_array();
      bool passed = false;
      for (size_t i = 0; i < schemas.size(); ++i) {
        std::vector<ValidationError> discarded;
        NodeResult sub = evaluate_node(schemas[i], base, instance, escape_pointer_segment(at, std::to_string(i)), discarded);
        passed = passed || sub.valid;
        merge_node_result(result, std::move(sub));
      }
      if (!passed) {
        push_error(errors, at, "value matches none of the anyOf schemas");
        result.valid = false;
      }
    }
    if (const JsonValue* one = kw[key("oneOf")]; one && one->is_array()) {
      const std::string at = keyword_location(location, "oneOf");
      const auto& schemas = one->as_array();
      std::vector<size_t> passing;
      std::optional<NodeResult> held;
      for (size_t i = 0; i < schemas.size(); ++i) {
        std::vector<ValidationError> discarded;
        NodeResult sub = evaluate_node(schemas[i], base, instance, escape_pointer_segment(at, std::to_string(i)), discarded);
        if (sub.valid) {
          passing.push_back(i);
          if (!held) held = std::move(sub);
        }
      }
      if (passing.empty()) {
        push_error(errors, at, "value matches none of the oneOf schemas");
        result.valid = false;
      } else if (passing.size() == 1) {
        merge_node_result(result, std::move(*held));
      } else {
        std::string list;
        for (size_t k = 0; k < passing.size(); ++k) list += (k ? ", " : "") + std::to_string(passing[k]);
        push_error(errors, at, base::format("value matches more than one oneOf schema ([{}])", list));
        result.valid = false;
      }
    }
    if (const JsonValue* negated = kw[key("not")]) {
      const std::string at = keyword_location(location, "not");
      std::vector<ValidationError> discarded;
      if (evaluate_node(*negated, base, instance, at, discarded).valid) {
        push_error(errors, at, "value must not match the schema");
        result.valid = false;
      }
    }
    if (const JsonValue* condition = kw[key("if")]) {
      std::vector<ValidationError> discarded;
      NodeResult sub = evaluate_node(*condition, base, instance, keyword_location(location, "if"), discarded);
      const bool passed = sub.valid;
      merge_node_result(result, std::move(sub));
      const std::string_view branch_name = passed ? "then" : "else";
      if (const JsonValue* branch = passed ? kw[key("then")] : kw[key("else")]) {
        NodeResult taken = evaluate_node(*branch, base, instance, keyword_location(location, branch_name), errors);
        if (!taken.valid) result.valid = false;
        merge_node_result(result, std::move(taken));
      }
    }
  }

  void unevaluated(const Keywords& kw, const std::string& base, const JsonValue& instance,
                   const std::string& location, std::vector<ValidationError>& errors, NodeResult& result) {
    if (const JsonValue* rest = kw[key("unevaluatedItems")]; rest && instance.is_array() && !result.all_items_evaluated) {
      const std::string at = keyword_location(location, "unevaluatedItems");
      const auto& items = instance.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (result.evaluated_items.contains(i)) continue;
        if (!descend(*rest, base, items[i], std::to_string(i), at, errors).valid) result.valid = false;
      }
      result.all_items_evaluated = true;
    }
    if (const JsonValue* rest = kw[key("unevaluatedProperties")]; rest && instance.is_object()) {
      const std::string at = keyword_location(location, "unevaluatedProperties");
      std::vector<const std::pair<std::string, JsonValue>*> pending;
      for (const auto& member : instance.as_object()) {
        if (!result.evaluated_properties.contains(member.first)) pending.push_back(&member);
      }
      for (const auto* member : pending) {
        if (!descend(*rest, base, member->second, member->first, at, errors).valid) result.valid = false;
        result.evaluated_properties.insert(member->first);
      }
    }
  }

  ValidationContext& ctx_;
  std::vector<std::string> instance_path_;
};

}  // namespace

std::expected<void, std::vector<ValidationError>> validate_instance(const CompiledSchema& schema, const JsonValue& instance) {
  ValidationContext context{.dynamic_scope = {}, .schema = schema, .late_patterns = {}, .late_pattern_failures = {}};
  Evaluator evaluator(context);
  std::vector<ValidationError> errors;
  const JsonValue* root = find_schema_node(schema.documents, schema.root);
  if (!root) throw std::logic_error("compiled schema without its root");
  const NodeResult result = evaluator.evaluate_node(*root, schema.root.base, instance, "", errors);
  if (context.budget_exhausted) {
    errors.push_back({"", "", "validation budget exhausted"});
  } else if (result.valid) {
    return {};
  } else if (errors.empty()) {
    errors.push_back({"", "", "invalid"});
  }
  if (errors.size() > schema.max_errors) errors.resize(schema.max_errors);
  return std::unexpected(std::move(errors));
}

bool is_valid_instance(const CompiledSchema& schema, const JsonValue& instance) {
  return validate_instance(schema, instance).has_value();
}

}  // namespace moltravine::schema
