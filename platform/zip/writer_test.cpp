/*
 * Writes archives and has python3 and unzip read them back, so the result is judged by readers
 * other than the library that wrote it. The cases are a full round trip, an archive without
 * entries, and the call at which each failure shows. Only the first two need the outside programs
 * and skip without them.
 */
#include "platform/zip/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testkit/testkit.h"

namespace corvex::zip {
namespace {

namespace fs = std::filesystem;

// The archive as an independent reader (Python's zipfile) sees it: one line per entry,
// "name method mode-octal size", after checking every entry's CRC.
std::string Listing(const fs::path& archive) {
  // testzip returns the name of the first damaged entry or None; the assert turns a name into a
  // nonzero exit code, which the check below catches.
  auto r = testkit::Run(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "bad = z.testzip()\n"
       "assert bad is None, bad\n"
       "for i in z.infolist():\n"
       "  print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.file_size)\n",
       archive.string()},
      "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

TEST(Writer, FilesAndFoldersRoundTripThroughIndependentReaders) {
  if (!testkit::HaveProgram("python3") || !testkit::HaveProgram("unzip"))
    GTEST_SKIP() << "python3 and unzip are needed to read the archive back";
  testkit::TempDir dir;
  testkit::WriteFile(dir.path() / "a.txt", std::string(5000, 'a'));
  const fs::path archive = dir.path() / "out.zip";

  auto w = Writer::Create(archive.string());
  ASSERT_TRUE(w) << w.error().message();
  // The three modes differ from each other and from the default 0644, so a lost or swapped one
  // shows in the listing.
  ASSERT_TRUE((*w)->AddFile("a.txt", (dir.path() / "a.txt").string(), {.mode = 0640}));
  ASSERT_TRUE((*w)->AddDirectory("sub", {.mode = 0750}));
  // The length is given because the data starts with a NUL, where a plain literal would end.
  ASSERT_TRUE((*w)->AddBytes("sub/b.bin", std::string("\0\1\2", 3), {.mode = 0600}));
  ASSERT_TRUE((*w)->Close());

  // The modes come back with their type bits: 0100000 | 0640 for the file, 040000 | 0750 for the
  // folder. "sub" has gained its slash, and having no data it shows method 0 and size 0.
  EXPECT_EQ(Listing(archive),
            "a.txt 8 0o100640 5000\n"
            "sub/ 0 0o40750 0\n"
            "sub/b.bin 8 0o100600 3\n");
  auto test = testkit::Run({"unzip", "-t", archive.string()}, "", true);
  EXPECT_EQ(test.exit_code, 0) << test.output;
  // A folder entry extracts as a folder, so the file inside it extracts too.
  const fs::path out = dir.path() / "x";
  auto extract = testkit::Run({"unzip", "-q", archive.string(), "-d", out.string()}, "", true);
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  EXPECT_EQ(testkit::ReadFile(out / "a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(testkit::ReadFile(out / "sub" / "b.bin"), std::string("\0\1\2", 3));
}

TEST(Writer, AnArchiveWithoutEntriesIsStillAValidFile) {
  if (!testkit::HaveProgram("python3")) GTEST_SKIP() << "python3 is needed to read the archive";
  testkit::TempDir dir;
  const fs::path archive = dir.path() / "empty.zip";
  // These 24 bytes are longer than the 22-byte end record, so a leftover would show in the size.
  testkit::WriteFile(archive, "old content that must go");
  auto w = Writer::Create(archive.string());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(fs::file_size(archive), 22u);
  EXPECT_EQ(Listing(archive), "");
}

TEST(Writer, FailuresAreReportedWhereTheyHappen) {
  testkit::TempDir dir;
  // Create opens the file itself, so the missing folder is reported here and not at Close.
  auto no_folder = Writer::Create((dir.path() / "missing" / "out.zip").string());
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().message().find("No such file or directory"), std::string::npos);

  auto w = Writer::Create((dir.path() / "out.zip").string());
  ASSERT_TRUE(w);
  auto missing = (*w)->AddFile("gone", (dir.path() / "gone").string(), {});
  // The refused file adds no entry and the Writer stays usable, as the next AddFile shows.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "gone").string() + ": No such file or directory");

  // A file that vanishes before Close leaves the archive incomplete: Close says so.
  testkit::WriteFile(dir.path() / "later", "x");
  ASSERT_TRUE((*w)->AddFile("later", (dir.path() / "later").string(), {}));
  fs::remove(dir.path() / "later");
  // One entry is counted, so Close goes through libzip, which finds the source gone.
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close()) << "a spent writer refuses further use";
}

}  // namespace
}  // namespace corvex::zip
