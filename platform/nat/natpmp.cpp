// The NAT-PMP client on libnatpmp, each exchange bounded by its own wait (the library's own
// retries would go on for minutes).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/select.h>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "platform/nat/gateway.h"

namespace corvex::nat {

namespace {

// Owns the socket inside n_ from construction on: the constructor takes a plain copy of the
// caller's handle, so the caller must not close its own, and copying the class would close one
// socket twice.
class NatPmpGateway : public Gateway {
 public:
  NatPmpGateway(natpmp_t n, std::chrono::milliseconds wait) : n_(n), wait_(wait) {}
  ~NatPmpGateway() override { closenatpmp(&n_); }
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  std::string Type() const override { return "NAT-PMP"; }

  Expected<std::string> ExternalIp() override {
    std::lock_guard lock(mu_);
    // The handle keeps the pending request and its resend timer, so the caller holds mu_ for the
    // whole exchange. A second caller can therefore wait out the first one's exchange before its
    // own begins.
    auto r = Exchange([&] { return sendpublicaddressrequest(&n_); });
    if (!r) return Fail(r.error());
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &r->pnu.publicaddress.addr, ip, sizeof ip);
    return std::string(ip);
  }

  Expected<uint16_t> AddMapping(Protocol p, uint16_t internal_port, uint16_t external_port,
                                const std::string&, std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu_);
    auto r = Exchange([&] {
      return sendnewportmappingrequest(&n_, Proto(p), internal_port, external_port,
                                       static_cast<uint32_t>(lifetime.count()));
    });
    if (!r) return Fail(r.error());
    // The gateway may grant another public port than the one asked for, so callers must use this
    // value and not external_port.
    return r->pnu.newportmapping.mappedpublicport;
  }

  Status DeleteMapping(Protocol p, uint16_t internal_port, uint16_t) override {
    std::lock_guard lock(mu_);
    auto r =
        Exchange([&] { return sendnewportmappingrequest(&n_, Proto(p), internal_port, 0, 0); });
    if (!r) return Fail(r.error());
    return {};
  }

  // Sends with `send`, then reads the answer (the library resends on its schedule) until it
  // comes or the wait is over.
  Expected<natpmpresp_t> Exchange(const std::function<int()>& send) {
    int s = send();
    if (s < 0) return Fail(Error(fmt::format("nat: NAT-PMP request: {}", strnatpmperr(s))));
    // The wait starts once the request is out. The deadline is tested after a read, so even a wait
    // of zero gets one look at the socket.
    auto end = std::chrono::steady_clock::now() + wait_;
    while (true) {
      natpmpresp_t resp{};
      // Does not block: it returns NATPMP_TRYAGAIN when nothing has come, and resends the request
      // itself when its timer has run out. The loop must therefore come back here by the time of
      // the next resend.
      int r = readnatpmpresponseorretry(&n_, &resp);
      if (r == 0) {
        return resp;
      }
      if (r != NATPMP_TRYAGAIN) {
        // The gateway's own refusals (result codes 1 to 5) say there is one; the rest that
        // there is none that speaks NAT-PMP.
        bool refusal = r <= NATPMP_ERR_UNDEFINEDERROR || r == NATPMP_ERR_UNSUPPORTEDOPCODE;
        std::string text = fmt::format("nat: NAT-PMP: {}", strnatpmperr(r));
        return Fail(refusal ? Error(fmt::format("nat: NAT-PMP refused: {}", strnatpmperr(r)))
                            : Error::Wrap(kErrNoGateway, text));
      }
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return Fail(Error::Wrap(kErrNoGateway, "nat: NAT-PMP gateway did not answer"));
      }
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto retry = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      // Sleeps until the nearer of the deadline and the library's next resend: with 300 ms left
      // and a resend due in 250 ms, it sleeps 250 ms.
      auto step = std::min<std::chrono::steady_clock::duration>(left, retry);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
      // Splits the step into whole seconds and the rest, since tv_usec must stay below one
      // million: 1250000 us becomes 1 s and 250000 us.
      tv.tv_sec = static_cast<time_t>(us / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      // The result is not needed: after data, a timeout or an interruption alike, the next read
      // and the deadline test decide.
      select(n_.s + 1, &fds, nullptr, nullptr, &tv);
    }
  }

 private:
  static int Proto(Protocol p) {
    return p == Protocol::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  }
  std::mutex mu_;
  natpmp_t n_;
  const std::chrono::milliseconds wait_;
};

}  // namespace

Expected<std::unique_ptr<Gateway>> DiscoverNatPmp(std::chrono::milliseconds wait,
                                                  const std::optional<std::string>& gateway) {
  natpmp_t n{};
  in_addr_t forced = 0;
  if (gateway && inet_pton(AF_INET, gateway->c_str(), &forced) != 1) {
    return Fail(Error("nat: NAT-PMP gateway is no IPv4 address: " + *gateway));
  }
  // With the flag at 0 the library looks up the default gateway itself and forced is not used;
  // with 1 it takes forced, which inet_pton left in network byte order.
  int r = initnatpmp(&n, gateway ? 1 : 0, forced);
  if (r < 0) {
    return Fail(Error::Wrap(kErrNoGateway, fmt::format("nat: NAT-PMP: {}", strnatpmperr(r))));
  }
  // The socket belongs to gw from here on, so the failed return below closes it through the
  // destructor.
  auto gw = std::make_unique<NatPmpGateway>(n, wait);
  // A gateway that tells its external address speaks NAT-PMP.
  if (auto ip = gw->ExternalIp(); !ip) return Fail(ip.error());
  return std::unique_ptr<Gateway>(std::move(gw));
}

}  // namespace corvex::nat
