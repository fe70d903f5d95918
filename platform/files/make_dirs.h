// MakeDirs: a folder and every missing folder above it, each made with one mode.
//
// The standard library's create_directories gives the folders it makes 0777 less the
// umask, and a caller that then sets the mode of the last one leaves the parents open.
// MakeDirs gives every folder it makes exactly `mode` (set after mkdir, so the umask does
// not narrow it), and leaves folders that already exist as they are.
//
// Thread safety: a free function. Two calls racing on one path both succeed; a folder
// made by the other side keeps that side's mode.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error/error.h"

namespace corvex::files {

// Makes `path` and its missing parents with `mode`. Fails with "mkdir <folder>: <reason>"
// naming the first folder that could not be made, or a component that is not a folder.
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace corvex::files
