// A LAN gateway of the tests' own on 127.0.0.1: an SSDP responder that answers every
// search with the datagrams it is given, and an HTTP responder that serves fixed replies
// (or fixed bytes) by request target and records every request as received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/errors.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/sync/task_group.h"

namespace corvex::nat {

// One task serves the connections in turn, so a slow client holds up the next one, for at most the
// connection's 10 second deadline.
class HttpResponder {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string raw = {};  // when set, these bytes are the whole answer
  };
  HttpResponder() {
    // Port 0 lets the system pick a free one, which Url reads back. Listening starts before the
    // task does, so a test can connect as soon as the constructor returns.
    listener_ = std::move(net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0}).value());
    EXPECT_TRUE(tasks_.Go([this] { Serve(); }));
  }
  ~HttpResponder() {
    // Closing comes first: it makes Accept fail, which is how Serve ends. Waiting first would
    // block forever.
    listener_->Close();
    tasks_.Wait();
  }
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  std::string Url(const std::string& target) const {
    return "http://" + listener_->addr().ToString() + target;
  }
  // Can be called while the responder runs; a second reply for the same target replaces the first.
  void Route(const std::string& target, Reply r) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(r);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, since Serve may be adding to the list.
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
      std::string raw;
      uint8_t buf[4096];
      // Unknown until the blank line after the headers is seen, so the loop keeps reading. With
      // that line found at 100 and a Content-Length of 20, the request is complete at 124 bytes.
      size_t need = std::string::npos;
      while (raw.size() < need) {
        auto n = (*c)->Read(buf);
        // A client that closes or stalls ends the reading, and what has come so far is still
        // recorded and answered.
        if (!n || *n == 0) break;
        raw.append(reinterpret_cast<const char*>(buf), *n);
        size_t head = raw.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        size_t len = 0;
        // The match is exact in letter case and has to lie before the blank line, so the same
        // words in a body do not count. Without the header the length is 0, as for a GET.
        if (size_t at = raw.find("Content-Length: "); at != std::string::npos && at < head) {
          len = std::stoul(raw.substr(at + 16));
        }
        need = head + 4 + len;
      }
      std::string target = raw.substr(0, raw.find("\r\n"));
      // Cuts the target out of the request line: "GET /desc.xml HTTP/1.1" becomes "/desc.xml
      // HTTP/1.1" and then "/desc.xml".
      target = target.substr(target.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      // The answer for a target without a route.
      Reply r{404, ""};
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a test that has its reply will find the request
        // in requests(). The lock ends before the write, which works on a copy of the route.
        requests_.push_back(raw);
        if (auto it = routes_.find(target); it != routes_.end()) r = it->second;
      }
      std::string out =
          !r.raw.empty()
              ? r.raw
              : "HTTP/1.1 " + std::to_string(r.status) +
                    " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                    std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      (*c)->Close();
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  sync::TaskGroup tasks_;
};

// Does not look at what it receives: a datagram of any content is recorded and gets the whole list
// of answers, in order, sent back to its sender.
class SsdpResponder {
 public:
  explicit SsdpResponder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    sock_ = std::move(net::UdpSocket::Bind(net::Endpoint{"127.0.0.1", 0}).value());
    EXPECT_TRUE(tasks_.Go([this] { Serve(); }));
  }
  ~SsdpResponder() {
    // As in HttpResponder, closing the socket makes the blocked receive fail and Serve return, so
    // it has to come before the wait.
    sock_->Close();
    tasks_.Wait();
  }
  SsdpResponder(const SsdpResponder&) = delete;
  SsdpResponder& operator=(const SsdpResponder&) = delete;

  // Meant for SearchOptions::to, which sends the search here instead of to the multicast group.
  const net::Endpoint& addr() const { return sock_->addr(); }
  std::vector<std::string> searches() {
    std::lock_guard lock(mu_);
    return searches_;
  }

 private:
  void Serve() {
    uint8_t buf[2048];
    while (true) {
      auto got = sock_->ReceiveFrom(buf);
      if (!got) return;
      {
        std::lock_guard lock(mu_);
        // Stored before the answers are sent, so a test that has received one will find its search
        // in searches().
        searches_.emplace_back(reinterpret_cast<const char*>(buf), got->first);
      }
      for (const auto& a : answers_) {
        (void)sock_->SendTo(got->second,
                            std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
      }
    }
  }

  // Const, so Serve reads it without the lock.
  const std::vector<std::string> answers_;
  std::unique_ptr<net::UdpSocket> sock_;
  std::mutex mu_;
  std::vector<std::string> searches_;
  sync::TaskGroup tasks_;
};

// A gateway's device description with the given services under its WAN connection
// device (and under the WAN device itself).
inline std::string Description(const std::string& connServices,
                               const std::string& wanServices = "") {
  // The arguments go in as ready XML, such as Service returns. VisitServices meets wanServices
  // first, because the WAN device lies one level above the connection device.
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major></specVersion><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<serviceList>" +
         wanServices +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList>" +
         connServices +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

inline std::string Service(const std::string& type, const std::string& url) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + url +
         "</controlURL></service>";
}

// The control URL is a bare path, so ControlUrl puts it on the host the description came from; a
// test serves it by routing "/ctl/IPConn" on its HttpResponder.
inline const std::string kIpService =
    Service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn");

}  // namespace corvex::nat
