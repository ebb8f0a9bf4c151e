#include "schema/internal/uri.hpp"

#include <vector>

#include "base/ascii.hpp"

namespace moltravine::schema {

namespace {

bool is_scheme_char(char c) { return base::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

std::string recompose(const UriReference& uri) {
  std::string out;
  if (uri.scheme) out += *uri.scheme + ":";
  if (uri.authority) out += "//" + *uri.authority;
  out += uri.path;
  if (uri.query) out += "?" + *uri.query;
  if (uri.fragment) out += "#" + *uri.fragment;
  return out;
}

}  // namespace

std::string_view uri_without_fragment(std::string_view text) {
  return text.substr(0, text.find('#'));
}

UriReference parse_uri(std::string_view text) {
  UriReference uri;
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    uri.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const size_t question = text.find('?'); question != std::string_view::npos) {
    uri.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (const size_t colon = text.find(':');
      colon != std::string_view::npos && colon > 0 && base::is_ascii_letter(text[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(text[i]);
    if (scheme) {
      uri.scheme = base::to_lower_ascii(text.substr(0, colon));
      text = text.substr(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t slash = text.find('/');
    uri.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  uri.path = std::string(text);
  return uri;
}

std::string remove_dot_segments(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (segments[i] == ".") {
      if (last) out.emplace_back();
    } else if (segments[i] == "..") {
      if (out.size() >= 2 || (out.size() == 1 && !absolute)) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(out[i]);
  }
  return joined;
}

std::string resolve_uri(std::string_view base_text, std::string_view reference_text) {
  const UriReference base = parse_uri(base_text);
  const UriReference ref = parse_uri(reference_text);
  UriReference target;
  if (ref.scheme) {
    target.scheme = ref.scheme;
    target.authority = ref.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
  } else if (ref.authority) {
    target.scheme = base.scheme;
    target.authority = ref.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
  } else if (ref.path.empty()) {
    target.scheme = base.scheme;
    target.authority = base.authority;
    target.path = base.path;
    target.query = ref.query ? ref.query : base.query;
  } else if (ref.path.front() == '/') {
    target.scheme = base.scheme;
    target.authority = base.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
  } else {
    target.scheme = base.scheme;
    target.authority = base.authority;
    target.query = ref.query;
    std::string merged;
    if (base.authority && base.path.empty()) {
      merged = "/" + ref.path;
    } else if (const size_t slash = base.path.rfind('/'); slash != std::string::npos) {
      merged = base.path.substr(0, slash + 1) + ref.path;
    } else {
      merged = ref.path;
    }
    target.path = remove_dot_segments(merged);
  }
  target.fragment = ref.fragment;
  return recompose(target);
}

}  // namespace moltravine::schema
