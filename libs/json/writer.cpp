#include "json/json.hpp"

#include "base/utf8.hpp"

namespace moltravine::json {
namespace {

constexpr size_t kMaxEscapeBytes = 6;

bool needs_escape(unsigned char c, const JsonStringEscapes& escapes) {
  return c < 0x20 || c == '"' || c == '\\' || (c == '+' && escapes.plus_as_unicode);
}

// The escape of a byte that `needs_escape`, written into `buffer`.
std::string_view escape_byte(unsigned char c, const JsonStringEscapes& escapes, char (&buffer)[kMaxEscapeBytes]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '+': return "\\u002B";
    case '\b': if (escapes.short_backspace_formfeed) return "\\b"; break;
    case '\f': if (escapes.short_backspace_formfeed) return "\\f"; break;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 15];
  return {buffer, kMaxEscapeBytes};
}

class Writer {
 public:
  explicit Writer(const JsonLimits& limits) : limits_(limits) {}

  std::expected<void, JsonError> write_value(const JsonValue& value, uint64_t depth) {
    if (depth > limits_.max_depth) return fail(JsonErrorKind::DepthLimit);
    if (++nodes_ > limits_.max_nodes) return fail(JsonErrorKind::NodeLimit);
    switch (value.type()) {
      case JsonType::Null: return put("null");
      case JsonType::Bool: return put(value.as_bool() ? "true" : "false");
      case JsonType::Number: return put(value.number_text());
      case JsonType::String: return escape_string(value.as_string());
      case JsonType::Array: {
        if (auto r = put("["); !r) return r;
        bool first = true;
        for (const auto& item : value.as_array()) {
          if (!first)
            if (auto r = put(","); !r) return r;
          first = false;
          if (auto r = write_value(item, depth + 1); !r) return r;
        }
        return put("]");
      }
      case JsonType::Object: {
        if (auto r = put("{"); !r) return r;
        bool first = true;
        for (const auto& [key, member] : value.as_object()) {
          if (!first)
            if (auto r = put(","); !r) return r;
          first = false;
          if (auto r = escape_string(key); !r) return r;
          if (auto r = put(":"); !r) return r;
          if (auto r = write_value(member, depth + 1); !r) return r;
        }
        return put("}");
      }
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  std::unexpected<JsonError> fail(JsonErrorKind kind) const { return std::unexpected(JsonError{out_.size(), kind}); }

  std::expected<void, JsonError> put(std::string_view piece) {
    if (out_.size() + piece.size() > limits_.max_bytes) return fail(JsonErrorKind::ByteLimit);
    out_.append(piece);
    return {};
  }

  std::expected<void, JsonError> escape_string(std::string_view text) {
    if (text.size() > limits_.max_string_bytes) return fail(JsonErrorKind::StringLimit);
    if (auto r = put("\""); !r) return r;
    size_t i = 0;
    while (i < text.size()) {
      // Plain bytes go out in runs; each byte of a run is its own piece for the room test, so a
      // run that does not fit is cut at the last byte that does.
      size_t run = i;
      while (run < text.size()) {
        if (needs_escape(static_cast<unsigned char>(text[run]), {})) break;
        ++run;
      }
      if (run > i) {
        size_t room = limits_.max_bytes - out_.size();
        if (run - i > room) {
          // Characters are pieces: only whole characters are appended before the failure.
          size_t fit = i;
          while (fit < run) {
            const size_t len = base::utf8_sequence_length(text[fit]);
            if (fit + len - i > room) break;
            fit += len;
          }
          out_.append(text.substr(i, fit - i));
          return fail(JsonErrorKind::ByteLimit);
        }
        out_.append(text.substr(i, run - i));
        i = run;
        continue;
      }
      char escaped[kMaxEscapeBytes];
      const std::string_view piece = escape_byte(static_cast<unsigned char>(text[i]), {}, escaped);
      if (auto r = put(piece); !r) return r;
      ++i;
    }
    return put("\"");
  }

  JsonLimits limits_;
  std::string out_;
  uint64_t nodes_ = 0;
};

}  // namespace

std::expected<std::string, JsonError> write_json(const JsonValue& value, const JsonLimits& limits) {
  if (!json_limits_valid(limits)) return std::unexpected(JsonError{0, JsonErrorKind::InvalidLimits});
  Writer writer(limits);
  if (auto r = writer.write_value(value, 0); !r) return std::unexpected(r.error());
  return writer.take();
}

std::expected<std::string, JsonError> json_to_string(const JsonValue& value) {
  return write_json(value, default_json_limits());
}

void append_json_string(std::string& out, std::string_view text, const JsonStringEscapes& escapes) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(byte, escapes)) {
      out.push_back(c);
      continue;
    }
    char escaped[kMaxEscapeBytes];
    out.append(escape_byte(byte, escapes, escaped));
  }
  out.push_back('"');
}

}  // namespace moltravine::json
