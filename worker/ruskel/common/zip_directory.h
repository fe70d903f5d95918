// ZipDirectory: a ZIP archive of everything below a folder, for the render output.
//
// The tree is walked depth-first, each folder's entries in lexical order, without
// following symbolic links; the folder itself gets no entry. Every other path becomes an
// entry named by its path relative to the folder, with its mode and modification time;
// files are compressed with Deflate, sub-folders are entries without data whose names end
// in "/". A file reached through a symbolic link is stored with the linked content.
//
// Failures, each wrapped as "failed to walk directory: <error>":
//   "error walking through directory: <cause>"   a path that cannot be examined
//   "failed to create zip header: <cause>"       (kept for a header that cannot be made)
//   "failed to create writer for zip entry: ..."  an entry that cannot be added
//   "failed to open file: <cause>"               a file that cannot be opened
// and "failed to create zip file: <cause>" when the archive cannot be created, or
// "failed to write file to zip: <cause>" when writing the data fails (the archive is
// written at the end, so this shows last).
//
// Thread safety: a free function.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corvex::worker::ruskel::common {

Status ZipDirectory(const std::string& folder, const std::string& archive);

}  // namespace corvex::worker::ruskel::common
