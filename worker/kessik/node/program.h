// The transcode worker's words, build values and configuration defaults on the shell.
//
// Kessik's own keys (after the shell's, defaults.h):
//   data.path ""                 root of the job folders "Download" and "Upload"
//   listener.port "18877"        the encoder's progress listener on 127.0.0.1 (text)
//   ffmpeg.path ""               encoder executable ("ffmpeg" when empty)
//   ffprobe.path ""              probe executable
//   url.kvarnReceiverRegisterUrl  http://127.0.0.1:7070/ostrelworker
//   url.kvarnReceiverUIInfoUrl    http://127.0.0.1:7070/get_ui_info
//   url.kvarnReceiverDRMKeyUrl    http://127.0.0.1:7070/key
//   url.kvarnReceiverCommitUrl    http://127.0.0.1:7070/jobdone
//   url.kvarnReceiverUploadUrl    http://127.0.0.1:7070/upload
//   url.kvarnDispatcherDRMKEYUrl  kKvarnDispatcherDRMKeyUrl (ends in "/")
//
// Thread safety: KessikProgram returns a fresh value; RegisterKessikDefaults as
// config::Reader::SetDefault.
#pragma once

#include "platform/config/reader.h"
#include "shell/program.h"

namespace corvex::worker::kessik::node {

// The public base address of the makers' video API that key URIs in HLS key-info files
// start with.
inline constexpr const char* kKvarnDispatcherDRMKeyUrl = "https://video-api.corvex.network/";

void RegisterKessikDefaults(config::Reader* cfg = &config::Global());

// "kessik", "Corvex Nimbar Video Encoder", ".kessik", port "17935"; `hooks` builds the
// program's part of the node.
shell::Program KessikProgram(shell::NodeHooksFactory hooks = {});

}  // namespace corvex::worker::kessik::node
