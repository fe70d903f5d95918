/*
 * Gathers a description of the machine into one Hardware record and POSTs it as JSON, again and
 * again until its context ends. A pass starts by waiting for the node address, because the stake
 * lookup puts that address in its URL. After that the steps run one by one on the same record,
 * each filling its own members, and a failed reading leaves its members at their defaults instead
 * of ending the pass. The pass itself fails when the context ends during the address wait or when
 * the POST fails. The CUDA probe depends on the graphics reading, which has to supply the vendor
 * text first.
 */
#include "launcher/hardware/hardware.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "chain/log/logger.h"
#include "chain/rpc/client/client.h"
#include "platform/http/client.h"
#include "platform/proc/process.h"
#include "platform/rpc/value.h"
#include "platform/sysinfo/sysinfo.h"

namespace corvex::launcher::hardware {

namespace {

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so report steps on several threads can share the entry.
const log::Entry& Log() {
  static const log::Entry entry = log::Standard();
  return entry;
}

// The casts matter: std::isspace is undefined for a negative char, which a byte above 0x7F is
// where char is signed. The result points into the caller's buffer, and input of nothing but
// spaces comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
// Texts from outside, such as the IP echo's raw body, therefore cannot stop the report. An indent
// of -1 gives a single line.
template <class Json>
std::string Dump(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A member that must be text when present, as the status record reads every member.
void TextMember(const nlohmann::json& j, const char* name, std::string& out) {
  // A missing or null member leaves out as it was, so the struct's empty default stands;
  // {"address":7} throws.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string())
    throw nlohmann::json::type_error::create(
        302, std::string("cannot read member \"") + name + "\" as text", &j);
  out = it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json ToJson(const Hardware& hw) {
  // ordered_json keeps insertion order, where plain json would sort the keys by name. The order of
  // these assignments is thus the order in the sent record.
  nlohmann::ordered_json j;
  j["address"] = hw.address;
  j["is_ostrel"] = hw.is_ostrel;
  j["os_type"] = hw.os_type;
  j["os_version"] = hw.os_version;
  j["os_arch"] = hw.os_arch;
  j["cpu_vendor"] = hw.cpu_vendor;
  j["cpu_model"] = hw.cpu_model;
  j["gpu_vendor"] = hw.gpu_vendor;
  j["gpu_product"] = hw.gpu_product;
  j["gpu_vram"] = hw.gpu_vram;
  j["gpu_cores"] = hw.gpu_cores;
  j["cuda_enabled"] = hw.cuda_enabled;
  j["mem"] = hw.mem;
  j["disk"] = hw.disk;
  j["ip_address"] = hw.ip_address;
  j["version"] = hw.version;
  return j;
}

void from_json(const nlohmann::json& j, OstrelData& d) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &j);
  if (auto t = j.find("type"); t != j.end() && !t->is_null()) d.type = t->get<std::string>();
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) {
    // A missing or null body means no stake, but a body of another kind, such as an array, is an
    // error that checkIsOstrel logs.
    if (!b->is_object()) throw nlohmann::json::type_error::create(302, "body: not an object", &j);
    if (auto s = b->find("hasOstrelpStake"); s != b->end() && !s->is_null())
      d.body.hasOstrelpStake = s->get<bool>();
  }
}

void to_json(nlohmann::json& j, const GetOmbrelStatusArgs&) { j = nlohmann::json::object(); }

void from_json(const nlohmann::json& j, GetOmbrelStatusResult& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &j);
  TextMember(j, "address", r.address);
  TextMember(j, "chain_id", r.chain_id);
  TextMember(j, "peer_id", r.peer_id);
  TextMember(j, "current_height", r.current_height);
  TextMember(j, "current_time", r.current_time);
}

Expected<std::string> GetAddress(uint16_t ombrel_rpc_port) {
  rpc::client::HTTPClient client("http://127.0.0.1:" + std::to_string(ombrel_rpc_port) + "/rpc");
  netrpc::ValueOf<nlohmann::json> reply;
  // The parameters are an array holding one empty object, [{}], because to_json writes the empty
  // argument struct as {}.
  auto st = client.Call("ombrel.GetStatus", nlohmann::json::array({GetOmbrelStatusArgs{}}), &reply);
  if (!st) {
    // An error sent back by the service and a call that got no usable answer are logged with
    // different words; the tests look for both.
    if (st.error().Is(rpc::client::ErrResponseError)) {
      Log().Errorf("Failed to retrieve blockchain status: {}", st.error().message());
    } else {
      Log().Errorf("Failed to get blockchain status: {}", st.error().message());
    }
    return Fail(st.error());
  }
  // The reply is written out and parsed again, so the text logged on a failure is exactly the text
  // that was refused.
  std::string text = Dump(reply.value(), 4);
  GetOmbrelStatusResult result;
  try {
    // Every member is checked although the address alone is returned: a numeric peer_id fails the
    // call too.
    from_json(nlohmann::json::parse(text), result);
  } catch (const std::exception& e) {
    Log().Errorf("Failed to unmarshal server response: {}\n{}", e.what(), text);
    return Fail(std::string("launcher: ombrel status: ") + e.what());
  }
  return result.address;
}

void Reporter::reportHardwareInfoLoop(const sync::Context& ctx) {
  while (!ctx.Done()) {
    (void)reportHardwareInfo(ctx);
    // A failed report waits the full interval just like a sent one; nothing here retries a POST
    // sooner.
    if (ctx.WaitFor(settings_.report_interval)) return;
  }
}

Expected<Hardware> Reporter::reportHardwareInfo(const sync::Context& ctx) {
  Hardware hw;
  for (;;) {
    // The first attempt comes before any wait. The context is looked at between attempts and not
    // handed to the later steps, so once an address is in, the pass runs through to the POST.
    auto address = GetAddress(settings_.ombrel_rpc_port);
    if (address) {
      hw.address = *address;
      break;
    }
    if (ctx.WaitFor(settings_.address_retry)) return Fail(ctx.Err());
  }
  hw.version = kReportVersion;
  checkIsOstrel(hw);
  (void)getIPAddress(hw);
  // These two are fixed texts, not readings of the machine.
  hw.os_type = "darwin";
  hw.os_arch = "amd64";
  Log().Info("Retrieving hardware info...");
  getMacOSVersion(hw);
  getSystemInfo(hw);
  getMacGPUInfo(hw);
  std::cout << "CUDA enabled: " << (hw.cuda_enabled ? "true" : "false") << "\n" << std::flush;
  std::string json = Dump(ToJson(hw));
  Log().Info("Reporting hardware info to Nimbar Service...");
  // The service's answer body is dropped; the caller gets the record that was sent.
  auto answer = postToNimbarService(json);
  if (!answer) return Fail(answer.error());
  Log().Info("Finished reporting hardware info to Nimbar Service.");
  return hw;
}

void Reporter::checkIsOstrel(Hardware& hw) const {
  auto res = http::Get(settings_.stake_explorer_api + "/api/stake/hasostrelpstake/" + hw.address,
                       {.timeout = settings_.lookup_timeout});
  if (!res) {
    Log().Errorf("Failed to check Ostrel: {}", res.error().message());
    return;
  }
  // The status is not looked at: a body that says so counts, whatever the code.
  try {
    // The flag is copied after the whole answer has been read, so an exception part way leaves
    // is_ostrel as it was.
    OstrelData data;
    from_json(nlohmann::json::parse(res->body), data);
    hw.is_ostrel = data.body.hasOstrelpStake;
  } catch (const std::exception& e) {
    Log().Errorf("Failed to unmarshal Ostrel response: {}", e.what());
  }
}

Status Reporter::getIPAddress(Hardware& hw) const {
  auto res =
      http::Get(settings_.ip_echo_service + "?format=text", {.timeout = settings_.lookup_timeout});
  if (!res) {
    Log().Errorf("Failed to get IP address: {}", res.error().message());
    return Fail(res.error());
  }
  hw.ip_address = res->body;  // whole and untrimmed, whatever the status
  return {};
}

void Reporter::getMacOSVersion(Hardware& hw) const {
  auto version = sysinfo::ProductVersion();
  if (!version) return;  // silently
  // The reading ends in a line feed, which would otherwise land in the record: "14.5\n" becomes
  // "14.5".
  std::string v = *version;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  hw.os_version = v;
}

void Reporter::getSystemInfo(Hardware& hw) const {
  // The first processor speaks for all of them. An empty list leaves both members empty without a
  // log line, and the disk and memory readings go ahead whatever happens here.
  if (auto cpus = sysinfo::Cpus(); !cpus) {
    Log().Errorf("Failed to get CPU info: {}", cpus.error().message());
  } else if (!cpus->empty()) {
    hw.cpu_vendor = (*cpus)[0].vendor_id;
    hw.cpu_model = (*cpus)[0].model_name;
  }
  if (auto disk = sysinfo::Usage("/"); !disk) {
    Log().Errorf("Failed to get disk info: {}", disk.error().message());
  } else {
    // The shift divides by 2^30 and rounds down: 500000000000 bytes give "465 GB". Memory below
    // shifts by 20 instead, so 17179869184 bytes give "16384 MB".
    hw.disk = std::to_string(disk->total >> 30) + " GB";
  }
  if (auto mem = sysinfo::Memory(); !mem) {
    Log().Errorf("Failed to get memory info: {}", mem.error().message());
  } else {
    hw.mem = std::to_string(mem->total >> 20) + " MB";
  }
}

void ParseDisplaysListing(std::string_view listing, Hardware& hw) {
  constexpr size_t kMaxLine = 64 * 1024;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    // Without a further line feed nl is npos and substr takes the rest, so an unterminated last
    // line is still read before the loop ends.
    std::string_view raw = listing.substr(0, nl);
    // The length is measured before trimming: 65536 bytes pass and 65537 stop the walk, keeping
    // what was already found.
    if (raw.size() > kMaxLine) break;
    std::string_view line = Trim(raw);
    auto take = [&](std::string_view prefix, std::string& member) {
      // The line is trimmed while each prefix ends in a space, so a bare "Vendor:" matches nothing
      // and an earlier value survives.
      if (line.substr(0, prefix.size()) != prefix) return false;
      member = line.substr(prefix.size());
      return true;
    };
    take("Vendor: ", hw.gpu_vendor) || take("Chipset Model: ", hw.gpu_product) ||
        take("VRAM (Dynamic, Max): ", hw.gpu_vram) || take("Total Number of Cores: ", hw.gpu_cores);
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
}

void Reporter::getMacGPUInfo(Hardware& hw) const {
  auto listing = sysinfo::DisplaysReport();
  if (!listing) {
    Log().Errorf("system_profiler error: {}", listing.error().message());
    return;
  }
  ParseDisplaysListing(*listing, hw);
  // Lower case is applied to a copy, so the record keeps the vendor as listed. With several
  // devices the last vendor line decides whether CUDA is probed.
  std::string vendor = hw.gpu_vendor;
  std::transform(vendor.begin(), vendor.end(), vendor.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (vendor.find("nvidia") != std::string::npos) checkCUDA(hw);
}

bool NvccAnswered(std::string_view out) {
  // The failure phrases are tested first, so output holding both a failure phrase and the driver's
  // name counts as no answer.
  if (out.find("nvcc: command not found") != std::string_view::npos ||
      out.find("'nvcc' is not recognized") != std::string_view::npos)
    return false;
  return out.find("nvcc: NVIDIA (R) Cuda compiler driver") != std::string_view::npos;
}

void Reporter::checkCUDA(Hardware& hw) const {
  // Clearing the flag first means that a record used twice cannot keep an earlier true when this
  // run fails.
  hw.cuda_enabled = false;
  auto out = proc::Run({.argv = {settings_.nvcc, "--version"},
                        .in = proc::Stdio::kNull,
                        .out = proc::Stdio::kPipe,
                        .err = proc::Stdio::kNull},
                       sync::Context::Background());
  if (!out || !out->status.ok()) return;
  hw.cuda_enabled = NvccAnswered(out->out);
}

Expected<std::string> Reporter::postToNimbarService(std::string_view json) const {
  const std::string& url = settings_.nimbar_service_url;
  // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
  // test.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    std::string why = "unsupported protocol scheme in \"" + url + "\"";
    Log().Errorf("Failed to create POST request for Nimbar Service: {}", why);
    return Fail("launcher: " + why);
  }
  auto res = http::Send("POST", settings_.nimbar_service_url,
                        {.headers = {{"Content-Type", "application/json; charset=UTF-8"}},
                         .body = json,
                         .timeout = settings_.post_timeout});
  // This test has to come before the general one below, which would otherwise take the broken-body
  // failure as well and log it as a request that was never answered.
  if (!res && res.error().Is(http::kErrBodyRead)) {
    Log().Warnf("Failed to parse POST reponse: {}", res.error().message());
    return Fail(res.error());
  }
  if (!res) {
    Log().Errorf("Failed to make POST request to Nimbar Service: {}", res.error().message());
    return Fail(res.error());
  }
  return std::move(res->body);
}

}  // namespace corvex::launcher::hardware
