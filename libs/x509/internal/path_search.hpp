#pragma once
// The path search of chain verification and its name-constraint test, each usable alone.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "x509/x509.hpp"

namespace moltravine::x509 {

// Searches, depth first with roots before intermediates, for a path from the last certificate of
// `path` (leaf first, never empty) to a root. A root is tried when its subject equals the current
// certificate's issuer byte for byte and its key verifies the current certificate's signature;
// an intermediate likewise, and only while `depth` is 7 or less and it is not already on the path
// (so at most seven intermediates stand between the leaf and the root, and nothing loops).
//
// With a root found, every certificate of the path but the leaf must: carry no unenforced
// critical extension (`Unsupported` "critical extension"); be within its validity at `now`
// (`Expired`); be a CA, with keyCertSign if it has a keyUsage (`Constraint` "issuer is not a
// CA"); have no more non-self-issued certificates between the leaf and itself than its path
// length allows (`Constraint` "path length"); not restrict extKeyUsage away from serverAuth
// (`NotServerAuth`). The root's own path length is enforced the same way; nothing else of the
// root is tested. Then each leaf DNS name ("*." prefixes removed) must lie inside every permitted
// dNSName subtree set and outside every excluded one of the path and the root (`Constraint`
// "name not permitted", "name excluded"). A failing candidate is passed over; the failure
// returned is the one recorded last, `UntrustedRoot` when none was. One call spends at most 128
// signature checks: past that no further candidate is tried, which bounds the work a hostile
// chain of mutually issuing certificates can cause.
std::expected<void, CertificateError> verify_chain(std::vector<const Certificate*>& path,
                                                   std::span<const Certificate> intermediates,
                                                   std::span<const Certificate> roots, uint64_t now, unsigned depth);

// True when `name` equals `constraint` (leading dots removed) or ends with "." and it, bytes
// compared exactly; both sides are expected lower-case.
bool dns_suffix_match(std::string_view name, std::string_view constraint);

}  // namespace moltravine::x509
