#include "platform/files/make_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testkit/testkit.h"

namespace corvex::files {
namespace {

// The umask of a usual login (022) would leave mkdir's folders 0755 were the mode not set.
class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  corvex::testkit::TempDir dir_;
  mode_t old_ = 0;
};

TEST_F(MakeDirsTest, EveryFolderMadeGetsTheModeAndExistingOnesKeepTheirs) {
  const std::string root = dir_.str();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(root + "/a/b/c", 0700));
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(corvex::testkit::FileMode(root + made), 0700u);
  }
  EXPECT_EQ(corvex::testkit::FileMode(root), 0755u) << "a folder that existed kept its mode";

  // Again over the tree, with one more level below a folder whose mode was changed.
  ASSERT_EQ(::chmod((root + "/a/b").c_str(), 0750), 0);
  ASSERT_TRUE(MakeDirs(root + "/a/b/d/", 0700));
  EXPECT_EQ(corvex::testkit::FileMode(root + "/a/b"), 0750u);
  EXPECT_EQ(corvex::testkit::FileMode(root + "/a/b/d"), 0700u);
}

TEST_F(MakeDirsTest, AFileInThePathIsRefusedByName) {
  const std::string root = dir_.str();
  corvex::testkit::WriteFile(root + "/f", "x");
  auto st = MakeDirs(root + "/f/g", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root + "/f: Not a directory");
  EXPECT_FALSE(MakeDirs("", 0700));
}

}  // namespace
}  // namespace corvex::files
