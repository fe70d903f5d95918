/*
 * Runs the probe and the encoder as child processes and turns each outcome into a value or an
 * error. Both fill in a missing program name, then prefix their errors with its last path
 * component. A failed run keeps its cause; a bad exit status or bad output makes a fresh error.
 */
#include "platform/ffmpeg/runner.h"

#include <filesystem>

#include "platform/proc/process.h"

namespace corvex::ffmpeg {
namespace {

// Trailing line ends are dropped first, otherwise "a\nb\n" would give an empty line instead of
// "b".
std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t nl = text.find_last_of('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string Name(const std::string& program) {
  return std::filesystem::path(program).filename().string();
}

}  // namespace

Expected<nlohmann::json> Probe(std::vector<std::string> argv, const sync::Context& ctx) {
  if (argv.empty()) argv.emplace_back();
  if (argv[0].empty()) argv[0] = kDefaultProbe;
  // Must come before argv is moved into the spec.
  const std::string name = Name(argv[0]);
  proc::Spec spec{.argv = std::move(argv),
                  .in = proc::Stdio::kNull,
                  .out = proc::Stdio::kPipe,
                  .err = proc::Stdio::kPipe};
  auto out = proc::Run(spec, ctx);
  if (!out) return Fail(Error::Wrap(out.error(), name + ": " + out.error().message()));
  if (!out->status.ok()) {
    std::string msg = name + ": " + out->status.Describe();
    if (auto line = LastLine(out->err); !line.empty()) msg += ": " + line;
    return Fail(msg);
  }
  auto j = nlohmann::json::parse(out->out, nullptr, /*allow_exceptions=*/false);
  // A parse failure gives a discarded value, not an exception, so this test also catches malformed
  // text.
  if (!j.is_object()) return Fail(name + ": output is not a JSON object");
  return j;
}

Status RunEncoder(std::vector<std::string> argv, const sync::Context& ctx) {
  if (argv.empty()) argv.emplace_back();
  if (argv[0].empty()) argv[0] = kDefaultEncoder;
  const std::string name = Name(argv[0]);
  proc::Spec spec{.argv = std::move(argv),
                  .in = proc::Stdio::kNull,
                  .out = proc::Stdio::kNull,
                  .err = proc::Stdio::kNull};
  auto out = proc::Run(spec, ctx);
  if (!out) return Fail(Error::Wrap(out.error(), name + ": " + out.error().message()));
  if (!out->status.ok()) return Fail(name + ": " + out->status.Describe());
  return {};
}

}  // namespace corvex::ffmpeg
