// The configuration file parser on arbitrary bytes: the first byte picks the format
// (modulo 3: JSON, YAML, TOML), the rest is the file. Every input must give keys or an error,
// never a crash or a runaway expansion.
#include "platform/config/config_file.h"

#include <cstdint>
#include <string_view>

#include "platform/config/conversions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using corvex::config::FileFormat;
  const FileFormat formats[] = {FileFormat::kJson, FileFormat::kYaml, FileFormat::kToml};
  const FileFormat format = formats[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = corvex::config::ParseConfigText(text, format);
  if (!parsed) return 0;
  for (const auto& [key, value] : *parsed) {
    (void)corvex::config::ToString(value);
    (void)corvex::config::ToBool(value);
    (void)corvex::config::ToInt(value);
    (void)corvex::config::ToUint(value);
    (void)corvex::config::ToDuration(value);
    (void)corvex::config::ToStringList(value);
  }
  return 0;
}
