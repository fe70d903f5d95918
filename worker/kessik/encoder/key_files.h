// The two files of an encrypted rendition, written into the job's upload folder:
//
//   key      the raw AES-128 key bytes (the hex "key" of the service decoded), mode 0600
//   keyinfo  three lines for the encoder: the key URI the playlist names
//            (<dispatcher base>key/<video ID>), the key file's path, and the IV in hex
//
// The service's values are checked before they reach the key-info file, whose lines the
// encoder trusts: a video ID with a line break (it would add a line of the service's
// choosing, such as another key file path) and an IV that is not hexadecimal (an
// optional "0x" before the digits; empty means the segment number) are refused.
//
// Thread safety: free functions; one caller per upload folder.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "worker/kessik/client/records.h"

namespace corvex::worker::kessik::encoder {

struct KeyFiles {
  std::string key_path;      // <folder>/key
  std::string keyinfo_path;  // <folder>/keyinfo
};

// Writes both files (created or truncated) and flushes the key-info file to disk.
Expected<KeyFiles> WriteKeyFiles(const std::string& upload_folder, const client::DRMKey& key,
                                 const std::string& dispatcher_url);

}  // namespace corvex::worker::kessik::encoder
