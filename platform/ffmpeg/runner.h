// The FFmpeg and FFprobe runner: the outside media programs run as child processes.
//
// Only their command lines, the probe's JSON output and their exit status are relied on;
// what else they print is theirs. The probe's standard output is collected and decoded as
// one JSON object; its standard error is collected for the failure text. The encoder runs
// with standard input, output and error on /dev/null, so it never waits for a terminal.
//
//   auto probe = ffmpeg::Probe({"ffprobe", "-of", "json", "-show_format", file}, ctx);
//   auto st = ffmpeg::RunEncoder({"ffmpeg", "-i", in, "-f", "hls", ..., out}, ctx);
//
// A cancelled ctx kills the child (SIGKILL) and gives the context's error.
//
// Thread safety: free functions; any number of children may run at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::ffmpeg {

// The program names used when none is configured.
inline constexpr char kDefaultProbe[] = "ffprobe";
inline constexpr char kDefaultEncoder[] = "ffmpeg";

// Runs the probe (argv[0] empty: kDefaultProbe). Fails when it cannot start, ends with a
// failure status ("ffprobe: exit status 1: <last line of its error output>") or writes
// something that is not one JSON object.
Expected<nlohmann::json> Probe(std::vector<std::string> argv, const sync::Context& ctx = {});

// Runs the encoder to its end (argv[0] empty: kDefaultEncoder). Fails when it cannot
// start or ends with a failure status ("ffmpeg: exit status 1").
Status RunEncoder(std::vector<std::string> argv, const sync::Context& ctx = {});

}  // namespace corvex::ffmpeg
