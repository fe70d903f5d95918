// The hardware report: once at start and then every 30 minutes, the launcher describes the
// machine to the node service (address, Ostrel stake, public IP, system, CPU, memory, disk,
// graphics, CUDA) as one JSON record POSTed to url.nimbarServiceUrl.
//
// GetAddress, the node address as Ombrel's "ombrel.GetStatus" gives it, is also used by the
// launcher's RPC service. Every line goes to the standard logger without a prefix.
//
// Thread safety: a Reporter keeps no state between calls; any number of threads may call
// GetAddress and the report steps at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::launcher::hardware {

// The report record; every member is always written, empty or false when its reading failed.
struct Hardware {
  std::string address;
  bool is_ostrel = false;
  std::string os_type;
  std::string os_version;
  std::string os_arch;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string gpu_vendor;
  std::string gpu_product;
  std::string gpu_vram;
  std::string gpu_cores;
  bool cuda_enabled = false;
  std::string mem;
  std::string disk;
  std::string ip_address;
  std::string version;
};
// The members in the report's order.
nlohmann::ordered_json ToJson(const Hardware& hw);

// The stake explorer's answer.
struct OstrelBody {
  bool hasOstrelpStake = false;
};
struct OstrelData {
  std::string type;
  OstrelBody body;
};
void from_json(const nlohmann::json& j, OstrelData& d);

struct GetOmbrelStatusArgs {};
struct GetOmbrelStatusResult {
  std::string address;
  std::string chain_id;
  std::string peer_id;
  std::string current_height;
  std::string current_time;
};
void to_json(nlohmann::json& j, const GetOmbrelStatusArgs&);
void from_json(const nlohmann::json& j, GetOmbrelStatusResult& r);

inline constexpr const char* kReportVersion = "0.0.2";
// The outside services the report asks (fixed HTTPS endpoints, not configuration keys).
inline constexpr const char* kStakeExplorerApi = "https://stake-explorer-api.corvex.network";
inline constexpr const char* kIpEchoService = "https://api.ipify.org";

struct Settings {
  uint16_t ombrel_rpc_port = 0;    // ombrel.rpcPort
  std::string nimbar_service_url;  // url.nimbarServiceUrl
  std::string stake_explorer_api = kStakeExplorerApi;
  std::string ip_echo_service = kIpEchoService;
  std::chrono::seconds report_interval{1800};
  std::chrono::seconds address_retry{20};
  // For the stake explorer and the IP echo, which have no limit of their own.
  std::chrono::seconds lookup_timeout{30};
  std::chrono::seconds post_timeout{300};
  std::string nvcc = "nvcc";
};

// The node address from Ombrel's JSON-RPC service on 127.0.0.1:ombrel_rpc_port.
Expected<std::string> GetAddress(uint16_t ombrel_rpc_port);

class Reporter {
 public:
  explicit Reporter(Settings settings) : settings_(std::move(settings)) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Reports, waits report_interval from the end of one report to the start of the next,
  // and so on. The launcher passes a context that is never cancelled (the task runs until
  // the process ends); tests end it by cancelling.
  void reportHardwareInfoLoop(const sync::Context& ctx = sync::Context::Background());
  // Builds and sends one report. Asks Ombrel for the address until it answers, every
  // address_retry; a cancelled context ends that wait with its error.
  Expected<Hardware> reportHardwareInfo(const sync::Context& ctx = sync::Context::Background());

  void checkIsOstrel(Hardware& hw) const;
  Status getIPAddress(Hardware& hw) const;
  void getMacOSVersion(Hardware& hw) const;
  void getSystemInfo(Hardware& hw) const;
  void getMacGPUInfo(Hardware& hw) const;
  void checkCUDA(Hardware& hw) const;
  Expected<std::string> postToNimbarService(std::string_view json) const;

 private:
  Settings settings_;
};

// The graphics listing's members: the last "Vendor: ", "Chipset Model: ",
// "VRAM (Dynamic, Max): " and "Total Number of Cores: " lines, each line trimmed; a line
// longer than 64 KiB ends the walk.
void ParseDisplaysListing(std::string_view listing, Hardware& hw);
// Whether nvcc's output names the CUDA compiler driver.
bool NvccAnswered(std::string_view output);

}  // namespace corvex::launcher::hardware
