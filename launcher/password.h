// The launcher's password step: the node password that unlocks (or, on the first start,
// protects) the key the programs share.
//
// The key folder is the text of ombrel.configPath followed by "/key/encrypted/" (plain
// concatenation). When it holds any entry at all (a hidden file, a name that is no
// address) other than the temporary file of an interrupted key write, the password is
// taken once and not checked: from the non-interactive channel (one line on standard
// input when that is no terminal, or the descriptor given with --password-fd), else at
// the prompt kUnlockPrompt with the terminal's echo off. When it
// holds none (or does not exist), a password from the non-interactive channel is used as
// it is; on a terminal the user is greeted, chooses a password and types it again, a
// mismatch fails with "Passwords do not match", and a match prints the reminder framed
// by two lines of 107 "-". Any text is a password, the empty one too. A failed prompt
// fails with "Failed to get password: ...". Every text goes to standard output.
//
// Thread safety: one call at a time (it reads the console).
#pragma once

#include <string>
#include <vector>

#include "chain/common/address.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"

namespace corvex::launcher {

inline constexpr const char* kUnlockPrompt =
    "Please enter the password to launch the Corvex Nimbar Node: ";

// Every entry of `folder` as an Address (keystore::ListKeyFolder): hidden names too, but
// not a key write's temporary file. A missing or unreadable folder gives an empty list.
std::vector<common::Address> ListKeyAddresses(const std::string& folder);

Expected<std::string> SetOrGetPassword(config::Reader& cfg = config::Global());

}  // namespace corvex::launcher
