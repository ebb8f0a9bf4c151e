// engine.remote.files, engine.remote.urls and engine.remote.redirects: which package files are
// fetched at run time, from which base URLs, and to which origins those hosts may redirect.
#include <algorithm>

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/unicode_tables.hpp"
#include "package/manifest/internal/host.hpp"
#include "package/manifest/internal/split.hpp"
#include "package/manifest/manifest.hpp"

namespace moltravine::package {

using base::display_name;
using base::is_ascii_alnum;
using base::starts_with_ascii_nocase;
using base::to_lower_ascii;

namespace {

constexpr size_t kMaxAuthorityBytes = 260;

// Dotted-quad IPv4 without leading zeros, as the tail of an IPv6 address.
bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The textual IPv6 forms: eight groups of 1 to 4 hex digits, one `::` standing for one or more
// zero groups, and an optional dotted IPv4 tail in place of the last two groups.
bool is_ipv6_text(std::string_view text) {
  size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  auto count_groups = [](std::string_view part, bool allow_ipv4_tail, int& groups) {
    groups = 0;
    if (part.empty()) return true;
    size_t start = 0;
    for (;;) {
      size_t colon = part.find(':', start);
      std::string_view group =
          part.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos && allow_ipv4_tail && group.find('.') != std::string_view::npos) {
        if (!is_ipv4_text(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), [](char c) { return base::is_hex_digit(c); })) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  int groups = 0;
  if (gap == std::string_view::npos) return count_groups(text, true, groups) && groups == 8;
  int head = 0, tail = 0;
  if (!count_groups(text.substr(0, gap), false, head)) return false;
  if (!count_groups(text.substr(gap + 2), true, tail)) return false;
  return head + tail <= 7;
}

bool is_dns_host(std::string_view host) {
  if (host.size() > kMaxHostBytes) return false;
  const HostLabelFaults faults = host_label_faults(host);
  return !faults.empty && !faults.too_long && !faults.bad_char;
}

// A browser reads a host whose last label looks like a number (all digits, or 0x and hex digits)
// as an IPv4 address in any of its legacy forms (1.2.3 is 1.2.0.3, 0x7f.1 is 127.0.0.1), or
// refuses it. Only the canonical dotted quad names the host it seems to name.
bool is_numeric_host_that_moves(std::string_view host) {
  std::string_view last = host.substr(host.rfind('.') + 1);  // npos + 1 == 0
  return is_numeric_label(last) && !is_ipv4_text(host);
}

bool is_plain_path_char(char c) {
  return is_ascii_alnum(c) || std::string_view("-._~/%+!$&'()*,;=:@").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<RemoteOrigin, std::string> parse_remote_origin(std::string_view text) {
  const std::string shown = display_name(text);
  std::string_view scheme;
  if (text.size() >= 8 && starts_with_ascii_nocase(text, "https://")) {
    scheme = "https";
  } else if (text.size() >= 8 && starts_with_ascii_nocase(text, "http://")) {
    scheme = "http";
  } else {
    return std::unexpected(base::format("{} is not an https:// URL (http:// only to a loopback host)", shown));
  }
  std::string_view after = text.substr(scheme.size() + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(base::format("{}: no query or fragment", shown));
  }
  if (authority.empty() || authority.size() > kMaxAuthorityBytes ||
      std::any_of(authority.begin(), authority.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || c == ' ' || c == '%' || c == '@' || c == '\\';
      })) {
    return std::unexpected(base::format("{}: expected scheme://host[:port], without credentials", shown));
  }
  const std::string lowered = to_lower_ascii(authority);
  std::string_view host = lowered;
  std::optional<uint32_t> port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos &&
                                      host.substr(colon + 1).find(']') == std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    host = host.substr(0, colon);
    uint32_t value = 0;
    bool ok = !digits.empty() && digits.size() <= 5 && digits.front() != '0' &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
      ok = value >= 1 && value <= 65535;
    }
    if (!ok) return std::unexpected(base::format("{}: invalid port", shown));
    port = value;
  }
  bool host_ok;
  if (host.empty()) {
    host_ok = false;
  } else if (host.front() == '[') {
    host_ok = host.size() >= 2 && host.back() == ']' && is_ipv6_text(host.substr(1, host.size() - 2));
  } else {
    host_ok = is_dns_host(host) && !is_numeric_host_that_moves(host);
  }
  if (!host_ok) return std::unexpected(base::format("{}: invalid host", shown));
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    return std::unexpected(
        base::format("{}: remote files are fetched over HTTPS (http:// only to localhost, for development)", shown));
  }
  uint32_t default_port = scheme == "https" ? 443 : 80;
  std::string origin = (port && *port != default_port) ? base::format("{}://{}:{}", scheme, host, *port)
                                                       : base::format("{}://{}", scheme, host);
  return RemoteOrigin{std::move(origin), std::string(rest)};
}

std::expected<RemoteUrl, std::string> parse_remote_base_url(std::string_view text) {
  std::string_view piece = base::trim_unicode_white_space(text);
  if (piece == "platform") return RemoteUrl{"platform", ""};
  if (piece.size() > kMaxRemoteUrlBytes) return std::unexpected(base::format("a URL is at most {} bytes", kMaxRemoteUrlBytes));
  auto origin = parse_remote_origin(piece);
  if (!origin) return std::unexpected(std::move(origin.error()));
  const std::string& path = origin->rest;
  bool plain = path.find("//") == std::string::npos && std::all_of(path.begin(), path.end(), is_plain_path_char);
  for (size_t start = 0; plain && start < path.size();) {
    size_t slash = path.find('/', start);
    std::string_view name = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name == "." || name == "..") plain = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!plain) {
    return std::unexpected(
        base::format("{}: the path takes plain URL characters, no query or fragment", display_name(piece)));
  }
  std::string url = origin->origin + path;
  if (!url.ends_with('/')) url.push_back('/');
  return RemoteUrl{std::move(url), std::move(origin->origin)};
}

std::expected<std::string, std::string> parse_redirect_origin(std::string_view text) {
  auto origin = parse_remote_origin(text);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!origin->rest.empty() && origin->rest != "/") {
    return std::unexpected(base::format("{} is an origin (scheme://host[:port]), not a URL", display_name(text)));
  }
  return std::move(origin->origin);
}

std::expected<std::optional<RemoteSettings>, RemoteKeyError> parse_remote_keys(
    std::optional<std::string_view> files, std::optional<std::string_view> urls,
    std::optional<std::string_view> redirects) {
  auto fail = [](std::string key, std::string reason) {
    return std::unexpected(RemoteKeyError{std::move(reason), std::move(key)});
  };
  if (!files && !urls) {
    if (redirects) return fail("engine.remote.redirects", "needs engine.remote.files and engine.remote.urls");
    return std::optional<RemoteSettings>();
  }
  if (!files) return fail("engine.remote.urls", "needs engine.remote.files, the files they serve");
  if (!urls) return fail("engine.remote.files", "needs engine.remote.urls, the hosts that serve the files");

  RemoteSettings settings;
  auto file_pieces = list_entries(*files);
  if (file_pieces.empty() || file_pieces.size() > kMaxRemotePatterns) {
    return fail("engine.remote.files",
                base::format("takes 1 to {} comma-separated patterns", kMaxRemotePatterns));
  }
  for (std::string_view piece : file_pieces) {
    auto pattern = parse_path_pattern(piece);
    if (!pattern) return fail("engine.remote.files", std::move(pattern.error()));
    settings.files.push_back(std::move(*pattern));
  }
  auto url_pieces = list_entries(*urls);
  if (url_pieces.empty() || url_pieces.size() > kMaxRemoteUrls) {
    return fail("engine.remote.urls", base::format("takes 1 to {} comma-separated base URLs", kMaxRemoteUrls));
  }
  for (std::string_view piece : url_pieces) {
    auto url = parse_remote_base_url(piece);
    if (!url) return fail("engine.remote.urls", std::move(url.error()));
    settings.urls.push_back(std::move(*url));
  }
  if (std::count_if(settings.urls.begin(), settings.urls.end(), [](const RemoteUrl& u) { return u.origin.empty(); }) >
      1) {
    return fail("engine.remote.urls", base::format("names {} more than once", "platform"));
  }
  auto redirect_pieces = list_entries(redirects.value_or(std::string_view()));
  if (redirect_pieces.size() > kMaxRedirectOrigins) {
    return fail("engine.remote.redirects", base::format("takes at most {} origins", kMaxRedirectOrigins));
  }
  for (std::string_view piece : redirect_pieces) {
    auto origin = parse_redirect_origin(piece);
    if (!origin) return fail("engine.remote.redirects", std::move(origin.error()));
    settings.redirects.push_back(std::move(*origin));
  }
  return std::optional<RemoteSettings>(std::move(settings));
}

}  // namespace moltravine::package
