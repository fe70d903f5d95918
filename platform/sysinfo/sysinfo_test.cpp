/*
 * Checks the parsers and the display listing against fixture text, then runs the readers on the
 * machine itself. The fixture cases need no system file, so their expected values are exact. The
 * last case depends on its host: it compares CPU and memory figures with sysconf and otherwise
 * checks only the form or plausibility of an answer.
 */
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvex::sysinfo {
namespace {

TEST(SysInfo, ParsesCpuInfoEntries) {
  const char* text =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
      "model name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\nflags\t\t: fpu vme\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\n"
      "model name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n";
  // The blank line separates the two entries, and the second has none after it, so a size of 2
  // also proves that the parser stores a block cut off by the end of the text.
  auto cpus = ParseCpuInfo(text);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].vendor_id, "GenuineIntel");
  EXPECT_EQ(cpus[0].model_name, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz");
  // An ARM listing has neither field: an entry without vendor or model, not an error; its
  // closing block about the board is no CPU.
  auto arm = ParseCpuInfo("processor\t: 0\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\n");
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].vendor_id, "");
  EXPECT_TRUE(ParseCpuInfo("").empty());
}

TEST(SysInfo, ParsesMemInfoInKibibytes) {
  // MemFree comes first and is much smaller, so the expected 8 GiB shows that MemAvailable is
  // preferred whatever the order. 16777216 times 1024 is 2 to the power 34, or 16 GiB.
  auto m =
      ParseMemInfo("MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:  8388608 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, uint64_t{16} << 30);
  EXPECT_EQ(m->total >> 20, 16384u);  // the launcher's "16384 MB"
  EXPECT_EQ(m->available, uint64_t{8} << 30);
  // No MemAvailable line here: the 1024 kB of MemFree are reported instead, as 1048576 bytes.
  auto old_kernel = ParseMemInfo("MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  ASSERT_TRUE(old_kernel);
  EXPECT_EQ(old_kernel->available, 1024u * 1024);
  auto bad = ParseMemInfo("nothing here\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrRead));
}

TEST(SysInfo, ParsesOsReleaseVersion) {
  EXPECT_EQ(ParseOsReleaseVersion("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(ParseOsReleaseVersion("VERSION_ID=22.04\n"), "22.04");
  // "ID=" is also the tail of the wanted key, but only a whole key at the start of a line counts.
  EXPECT_EQ(ParseOsReleaseVersion("ID=arch\n"), "");
}

TEST(SysInfo, DisplaysListingHasTheLinesTheLauncherReads) {
  // The first device has a name and no memory size, the second the reverse, so one listing covers
  // both the fallback name and the omitted line.
  std::string text = FormatDisplays(
      {{0x8086, 0x3e9b, "UHD Graphics 630", 0}, {0x1002, 0x67df, "", uint64_t{8} << 30}});
  EXPECT_NE(text.find("      Chipset Model: UHD Graphics 630\n"), std::string::npos);
  EXPECT_NE(text.find("      Vendor: Intel (0x8086)\n"), std::string::npos);
  EXPECT_NE(text.find("      Chipset Model: AMD device\n"), std::string::npos);
  EXPECT_NE(text.find("      VRAM (Dynamic, Max): 8192 MB\n"), std::string::npos);
  EXPECT_NE(text.find("      Vendor: AMD (0x1002)\n"), std::string::npos);
  // The Intel device lists no VRAM line: only the AMD one does.
  EXPECT_EQ(text.find("VRAM"), text.rfind("VRAM"));
  EXPECT_EQ(FormatDisplays({}), "Graphics/Displays:\n\n");
}

TEST(SysInfo, ReadsThisMachine) {
  auto cpus = Cpus();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_EQ(cpus->size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF)));
  auto mem = Memory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_EQ(mem->total, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                            static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  auto disk = Usage("/");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_GT(disk->total, 0u);
  // `used` is an unsigned difference; had it wrapped below zero it would exceed the total.
  EXPECT_LE(disk->used, disk->total);
  EXPECT_FALSE(Usage("/corvex/no/such/mount"));
  auto version = ProductVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->back(), '\n');
  auto displays = DisplaysReport();
  ASSERT_TRUE(displays) << displays.error().message();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(displays->rfind("Graphics/Displays:\n", 0), 0u);
}

}  // namespace
}  // namespace corvex::sysinfo
