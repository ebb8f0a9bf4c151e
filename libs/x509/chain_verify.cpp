#include "x509/chain_verify.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/endian.hpp"
#include "base/hex.hpp"
#include "crypto/signature.hpp"
#include "x509/internal/path_search.hpp"
#include "sys/time.hpp"

namespace moltravine::x509 {

namespace {

constexpr size_t kMaxChainCertificates = 16;
constexpr unsigned kMaxIntermediateDepth = 7;
// Signature checks one verification may spend. Certificates that share a name and a key are all
// candidate issuers of each other, so a hostile chain of 15 such could otherwise make the search
// try millions of orderings; an honest chain needs a handful of checks.
constexpr unsigned kSignatureCheckBudget = 128;

CertificateError failure(CertificateErrorKind kind, std::string_view detail = {}) { return {kind, detail}; }

bool is_self_issued(const Certificate& cert) { return cert.issuer == cert.subject; }

bool within_validity(const Certificate& cert, uint64_t now) { return now >= cert.not_before && now <= cert.not_after; }

// True when `issuer` names and signed `subject`. A signature check costs one unit of `budget`;
// with none left, nothing counts as issued any more.
bool issued_by(const Certificate& subject, const Certificate& issuer, unsigned& budget) {
  if (issuer.subject != subject.issuer) return false;
  if (subject.signature_algorithm.kind == crypto::SignatureKind::Unrecognised || !issuer.public_key) return false;
  if (budget == 0) return false;
  --budget;
  return crypto::verify_signature(*issuer.public_key, subject.signature_algorithm.kind,
                                 subject.signature_algorithm.hash, subject.tbs(), subject.signature);
}

std::optional<uint8_t> decimal_octet(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = decimal_octet(text.substr(0, dot));
    if (!octet) return std::nullopt;
    out[i] = *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

std::optional<uint16_t> hex_group(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    const int nibble = base::hex_digit_value(c);
    if (nibble < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(nibble);
  }
  return static_cast<uint16_t>(value);
}

// The 16-bit groups of colon-separated text; the last may be a dotted IPv4 address (two groups)
// when `ipv4_tail` allows. Empty text gives no groups.
bool parse_groups(std::string_view text, bool ipv4_tail, std::vector<uint16_t>& groups) {
  if (text.empty()) return true;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail && part.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(part);
      if (!v4) return false;
      groups.push_back(base::load_be16(v4->data()));
      groups.push_back(base::load_be16(v4->data() + 2));
      return true;
    }
    auto group = hex_group(part);
    if (!group) return false;
    groups.push_back(*group);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(text.substr(0, gap), false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  return out;
}

std::string_view without_trailing_dots(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

bool dns_entry_matches(std::string_view entry, std::string_view host) {
  entry = without_trailing_dots(entry);
  if (entry.starts_with("*.")) {
    const std::string_view parent = entry.substr(2);
    if (parent.find('.') == std::string_view::npos || parent.find('*') != std::string_view::npos) return false;
    const size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && host.substr(dot + 1) == parent;
  }
  if (entry.find('*') != std::string_view::npos) return false;
  return entry == host;
}

bool matches_server_name(const Certificate& leaf, std::string_view server_name) {
  if (auto octets = parse_ip_literal(server_name)) {
    return std::ranges::any_of(leaf.ip_addresses, [&](const std::vector<uint8_t>& ip) { return ip == *octets; });
  }
  const std::string host = base::to_lower_ascii(without_trailing_dots(server_name));
  return std::ranges::any_of(leaf.dns_names, [&](const std::string& entry) { return dns_entry_matches(entry, host); });
}

// Non-self-issued certificates among path[1, end).
size_t non_self_issued_between(const std::vector<const Certificate*>& path, size_t end) {
  size_t count = 0;
  for (size_t i = 1; i < end; ++i)
    if (!is_self_issued(*path[i])) ++count;
  return count;
}

std::expected<void, CertificateError> check_issuer_on_path(const std::vector<const Certificate*>& path, size_t index,
                                                           uint64_t now) {
  const Certificate& cert = *path[index];
  if (cert.unhandled_critical) return std::unexpected(failure(CertificateErrorKind::Unsupported, "critical extension"));
  if (!within_validity(cert, now)) return std::unexpected(failure(CertificateErrorKind::Expired));
  if (!cert.ca || (cert.key_usage && (*cert.key_usage & kKeyUsageKeyCertSign) == 0))
    return std::unexpected(failure(CertificateErrorKind::Constraint, "issuer is not a CA"));
  if (*cert.ca && non_self_issued_between(path, index) > **cert.ca)
    return std::unexpected(failure(CertificateErrorKind::Constraint, "path length"));
  if (cert.server_auth == false) return std::unexpected(failure(CertificateErrorKind::NotServerAuth));
  return {};
}

std::expected<void, CertificateError> check_name_constraints(const Certificate& leaf, const Certificate& constraining) {
  for (std::string_view name : leaf.dns_names) {
    while (name.starts_with("*.")) name.remove_prefix(2);
    const auto matches = [&](const std::string& base) { return dns_suffix_match(name, base); };
    if (!constraining.permitted_dns.empty() && std::ranges::none_of(constraining.permitted_dns, matches))
      return std::unexpected(failure(CertificateErrorKind::Constraint, "name not permitted"));
    if (std::ranges::any_of(constraining.excluded_dns, matches))
      return std::unexpected(failure(CertificateErrorKind::Constraint, "name excluded"));
  }
  return {};
}

// Everything a path ending at `root` must satisfy.
std::expected<void, CertificateError> check_path_to_root(const std::vector<const Certificate*>& path,
                                                         const Certificate& root, uint64_t now) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (auto r = check_issuer_on_path(path, i, now); !r) return r;
  }
  if (root.ca && *root.ca && non_self_issued_between(path, path.size()) > **root.ca)
    return std::unexpected(failure(CertificateErrorKind::Constraint, "path length"));
  const Certificate& leaf = *path.front();
  for (size_t i = 1; i < path.size(); ++i) {
    if (auto r = check_name_constraints(leaf, *path[i]); !r) return r;
  }
  return check_name_constraints(leaf, root);
}

}  // namespace

uint64_t SystemValidityClock::unix_time_now() const { return sys::unix_time_now(); }

std::optional<std::vector<uint8_t>> parse_ip_literal(std::string_view name) {
  if (name.size() <= 15) {
    if (auto v4 = parse_ipv4(name)) return std::vector<uint8_t>(v4->begin(), v4->end());
  }
  const size_t first = name.find_first_not_of("[]");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view inner = name.substr(first, name.find_last_not_of("[]") - first + 1);
  if (auto v6 = parse_ipv6(inner)) return std::vector<uint8_t>(v6->begin(), v6->end());
  return std::nullopt;
}

bool dns_suffix_match(std::string_view name, std::string_view constraint) {
  while (constraint.starts_with('.')) constraint.remove_prefix(1);
  if (name == constraint) return true;
  return name.size() > constraint.size() && name.ends_with(constraint) &&
         name[name.size() - constraint.size() - 1] == '.';
}

namespace {

std::expected<void, CertificateError> search_path(std::vector<const Certificate*>& path,
                                                  std::span<const Certificate> intermediates,
                                                  std::span<const Certificate> roots, uint64_t now, unsigned depth,
                                                  unsigned& budget) {
  const Certificate& current = *path.back();
  CertificateError recorded = failure(CertificateErrorKind::UntrustedRoot);
  for (const Certificate& root : roots) {
    if (!issued_by(current, root, budget)) continue;
    auto checked = check_path_to_root(path, root, now);
    if (checked) return {};
    recorded = checked.error();
  }
  if (depth > kMaxIntermediateDepth) return std::unexpected(recorded);
  for (const Certificate& candidate : intermediates) {
    const bool on_path = std::ranges::any_of(path, [&](const Certificate* c) { return c->der == candidate.der; });
    if (on_path || !issued_by(current, candidate, budget)) continue;
    path.push_back(&candidate);
    auto below = search_path(path, intermediates, roots, now, depth + 1, budget);
    path.pop_back();
    if (below) return {};
    recorded = below.error();
  }
  return std::unexpected(recorded);
}

}  // namespace

std::expected<void, CertificateError> verify_chain(std::vector<const Certificate*>& path,
                                                   std::span<const Certificate> intermediates,
                                                   std::span<const Certificate> roots, uint64_t now, unsigned depth) {
  unsigned budget = kSignatureCheckBudget;
  return search_path(path, intermediates, roots, now, depth, budget);
}

ChainVerifier::ChainVerifier(RootList roots, std::unique_ptr<ValidityClock> clock)
    : roots_(std::move(roots)), clock_(std::move(clock)) {}

std::expected<crypto::PublicKey, CertificateError> ChainVerifier::verify_server_certificate(
    std::span<const std::vector<uint8_t>> chain, std::string_view server_name) {
  const uint64_t now = clock_->unix_time_now();
  if (chain.empty()) return std::unexpected(failure(CertificateErrorKind::UntrustedRoot));
  std::vector<Certificate> parsed;
  for (size_t i = 0; i < std::min(chain.size(), kMaxChainCertificates); ++i) {
    auto cert = parse_certificate(chain[i]);
    if (!cert) return std::unexpected(cert.error());
    parsed.push_back(std::move(*cert));
  }
  const Certificate& leaf = parsed.front();
  if (leaf.unhandled_critical) return std::unexpected(failure(CertificateErrorKind::Unsupported, "critical extension"));
  if (!matches_server_name(leaf, server_name)) return std::unexpected(failure(CertificateErrorKind::HostName));
  if (leaf.server_auth == false) return std::unexpected(failure(CertificateErrorKind::NotServerAuth));
  if (leaf.key_usage && (*leaf.key_usage & kKeyUsageDigitalSignature) == 0)
    return std::unexpected(failure(CertificateErrorKind::Constraint, "leaf key usage"));
  if (!within_validity(leaf, now)) return std::unexpected(failure(CertificateErrorKind::Expired));

  static const std::vector<Certificate> kNoRoots;
  const std::vector<Certificate>& roots = roots_ ? *roots_ : kNoRoots;
  std::vector<const Certificate*> path{&leaf};
  auto chained = verify_chain(path, std::span<const Certificate>(parsed).subspan(1), roots, now, 1);
  if (!chained) return std::unexpected(chained.error());
  if (!leaf.public_key) return std::unexpected(failure(CertificateErrorKind::Unsupported, "leaf key"));
  return clone_public_key(*leaf.public_key);
}

}  // namespace moltravine::x509
