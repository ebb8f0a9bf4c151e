#pragma once
// What the platform steps of publishing share in reading the platform's answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace moltravine::publish::internal {

// The most an answer of the platform may carry.
inline constexpr uint64_t kAnswerBudget = 16777216;

// The text of the member `key` of an object; empty when it is not an object's text member.
inline std::string string_member(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.is_object() ? value.get(key) : nullptr;
  return member && member->is_string() ? member->as_string() : std::string();
}

}  // namespace moltravine::publish::internal
