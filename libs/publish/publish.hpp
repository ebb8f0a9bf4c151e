#pragma once
// Publishing a prepared game, from the files on disk to the report: the one run behind the
// `publish` command.
//
// The steps, in this order, each ending the run with its message when it fails:
//   1. the API origin (MOLTRAVINE_API_BASE, else the built-in one);
//   2. the developer credential: named first, before any trust-store or bundle problem and before
//      any request, since it is the first thing to mend;
//   3. the trusted roots and the HTTPS client, whose requests may take 30 minutes;
//   4. the bundle: a web upload folder bundled in memory, or a bundle file read whole, with the
//      name and description lines of its moltravine.txt set when asked;
//   5. the sign-in (a deployment key announces "Signed in with the deployment key");
//   6. for an upload folder, the upload check against the game's caps (the standing caps for a new
//      game, or when the platform does not say);
//   7. the bundle's remote-object index, which a game whose remote files the platform hosts must
//      carry, with `remote_out` holding the objects; an existing game's objects are synchronised
//      before the upload, a new game's right after it;
//   8. the upload: over the upload socket when asked or when the bundle is over
//      `platform::kSocketOnlyBytes`, else in one HTTPS request;
//   9. a new game's id from the answer, which must have the form of a game id;
//  10. the server deployment, when the answer says a server image was loaded: a deployment that
//      ends other than running has its status, its output and its latest crash record written to
//      the problem lines, and the run's status is 1;
//  11. the hosted address, when the client files were published;
//  12. publish-report.json in `out_dir` (else beside the upload folder or the bundle file).
// A failure after the upload says so: "{message} (the platform already holds the upload)".
// Text from the platform reaches the lines with its hidden characters escaped.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "publish/report.hpp"

namespace moltravine::publish {

// What to publish, as the command line asked after its own checks.
struct PublishRequest {
  std::string game_id;                      // the existing game; empty for a new one
  std::optional<std::string> upload;        // a web upload folder to bundle,
  std::optional<std::string> bundle;        // or a bundle file: exactly one of the two
  std::optional<std::string> display_name;  // set in the bundle's moltravine.txt; a new game's name
  std::optional<std::string> description;   // set in the bundle's moltravine.txt
  std::optional<std::string> remote_out;    // the remote objects packaging wrote
  std::optional<std::string> out_dir;       // where the report goes
  std::chrono::seconds wait{600};           // the longest wait for a server deployment
  bool new_game = false;
  bool merge = false;   // patch the published game instead of replacing it
  bool socket = false;  // the upload socket even for a bundle HTTPS could carry
};

// Where the run's lines go: its progress, and the account of a failed server deployment.
struct PublishLines {
  LineSink progress;
  LineSink problem;
};

// The run's exit status (0, or 1 when the server deployment did not reach running), or the
// message of the step that failed.
std::expected<int, std::string> run_publish(const PublishRequest& request, const PublishLines& lines);

}  // namespace moltravine::publish
