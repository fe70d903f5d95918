// Writer: a ZIP archive written to a file, on libzip.
//
//   auto zip = zip::Writer::Create("out.zip");       // the file is created (or truncated) now
//   zip->AddFile("frames/a.png", "/tmp/a.png", {.mode = 0644, .mtime = t});
//   zip->AddDirectory("frames", {.mode = 0755, .mtime = t});
//   zip->Close();                                     // writes the data and the central directory
//
// Files are stored with Deflate (method 8); each entry carries its Unix mode in the
// external attributes and its modification time. libzip reads the added files while
// Close writes the archive, so a file that cannot be read then fails Close: the archive
// is not complete. An archive with no entries is the 22-byte end record alone, which
// every reader takes as a valid empty archive.
//
// Directory entries end in "/" (added when missing): a reader that sees a name without it
// makes an empty file, which then blocks the folder's own entries.
//
// Thread contract: one thread uses a Writer. Destroying it without Close discards the
// entries and leaves the file as Create made it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/error/error.h"

struct zip;

namespace corvex::zip {

struct EntryInfo {
  mode_t mode = 0644;  // permission bits; the type bits are set by the kind of entry
  time_t mtime = 0;
};

class Writer {
 public:
  // Creates or truncates `path` (mode 0666 before the process's file-creation mask).
  static Expected<std::unique_ptr<Writer>> Create(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An entry `name` whose data is the file at `source`, which must be readable now and
  // stay so until Close.
  Status AddFile(const std::string& name, const std::string& source, const EntryInfo& info);
  // An entry `name` whose data is `data`, copied now.
  Status AddBytes(const std::string& name, std::string data, const EntryInfo& info);
  Status AddDirectory(const std::string& name, const EntryInfo& info);
  // Writes the archive. The Writer is spent afterwards, whatever the result.
  Status Close();

  size_t entries() const { return entries_; }

 private:
  Writer(std::string path, ::zip* archive) : path_(std::move(path)), archive_(archive) {}
  Status Finish(int64_t index, const std::string& name, const EntryInfo& info, bool dir);

  std::string path_;
  ::zip* archive_;
  size_t entries_ = 0;
};

}  // namespace corvex::zip
