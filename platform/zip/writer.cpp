/*
 * Collects entries in a libzip archive and writes them out in one go at Close. Create makes the
 * file itself, so a bad path fails there. Each Add method hands libzip a source or a directory
 * name and ends in Finish, which sets compression, mode and time and counts the entry. Close lets
 * libzip write or, with a count of 0, writes the end record by hand. archive_ doubles as the
 * state: once it is null, the Add methods and Close refuse.
 */
#include "platform/zip/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace corvex::zip {
namespace {

std::string ArchiveError(::zip* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The end-of-central-directory record of an archive without entries.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

}  // namespace

Expected<std::unique_ptr<Writer>> Writer::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  ::close(fd);
  int code = 0;
  ::zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    // There is no archive to ask for the reason, so the code alone is turned into text; it is
    // copied into `why` before zip_error_fini releases the error.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail("zip " + path + ": " + why);
  }
  return std::unique_ptr<Writer>(new Writer(path, archive));
}

Writer::~Writer() {
  if (archive_) zip_discard(archive_);
}

Status Writer::Finish(int64_t index, const std::string& name, const EntryInfo& info, bool dir) {
  mode_t type = dir ? S_IFDIR : S_IFREG;
  // The Unix mode sits in the upper 16 bits: a file with 0640 gives 0100640 << 16. The mask keeps
  // type bits in info.mode from mixing with the type chosen here.
  uint32_t attributes = static_cast<uint32_t>(type | (info.mode & 07777)) << 16;
  if (dir) attributes |= 0x10;  // the MS-DOS directory bit, for readers that look there
  if (!dir && zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0)
    return Fail("zip: " + name + ": " + ArchiveError(archive_));
  if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
      zip_file_set_mtime(archive_, index, info.mtime, 0) != 0)
    return Fail("zip: " + name + ": " + ArchiveError(archive_));
  ++entries_;
  return {};
}

Status Writer::AddFile(const std::string& name, const std::string& source, const EntryInfo& info) {
  if (!archive_) return Fail(std::string("zip: archive closed"));
  // libzip opens the file only at Close; opening it here reports an unreadable file at
  // the entry it belongs to.
  if (!std::ifstream(source, std::ios::binary))
    return Fail("open " + source + ": " + std::strerror(errno));
  zip_source_t* src = zip_source_file(archive_, source.c_str(), 0, 0);
  if (!src) return Fail("zip: " + source + ": " + ArchiveError(archive_));
  int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Until zip_file_add succeeds the source is the caller's to free; afterwards the archive owns
    // it.
    zip_source_free(src);
    return Fail("zip: " + name + ": " + ArchiveError(archive_));
  }
  return Finish(index, name, info, false);
}

Status Writer::AddBytes(const std::string& name, std::string data, const EntryInfo& info) {
  if (!archive_) return Fail(std::string("zip: archive closed"));
  // At least one byte is asked for: malloc(0) may return null, which would pass for out of memory
  // when the data is merely empty.
  void* copy = std::malloc(data.size() ? data.size() : 1);
  if (!copy) return Fail(std::string("zip: out of memory"));
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(archive_, copy, data.size(), 1);  // frees copy
  if (!src) {
    std::free(copy);
    return Fail("zip: " + name + ": " + ArchiveError(archive_));
  }
  int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Releases `copy` too, since the source took it over.
    zip_source_free(src);
    return Fail("zip: " + name + ": " + ArchiveError(archive_));
  }
  return Finish(index, name, info, false);
}

Status Writer::AddDirectory(const std::string& name, const EntryInfo& info) {
  if (!archive_) return Fail(std::string("zip: archive closed"));
  std::string dir = name.ends_with('/') ? name : name + "/";
  int64_t index = zip_dir_add(archive_, dir.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return Fail("zip: " + dir + ": " + ArchiveError(archive_));
  return Finish(index, dir, info, true);
}

Status Writer::Close() {
  if (!archive_) return Fail(std::string("zip: archive closed"));
  ::zip* archive = archive_;
  // Cleared before anything can fail, so that the destructor does not discard the archive a second
  // time.
  archive_ = nullptr;
  if (entries_ == 0) {
    // libzip removes an archive that has no entries instead of writing one.
    zip_discard(archive);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(kEmptyArchive, sizeof kEmptyArchive);
    if (!out.flush()) return Fail("write " + path_ + ": " + std::strerror(errno));
    return {};
  }
  if (zip_close(archive) != 0) {
    std::string why = ArchiveError(archive);
    // A failed zip_close leaves the archive open, so it still has to be freed, after its error
    // text has been copied out.
    zip_discard(archive);
    return Fail("zip " + path_ + ": " + why);
  }
  return {};
}

}  // namespace corvex::zip
