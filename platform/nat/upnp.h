// The UPnP IGD client's parts: the SSDP search (HTTP over UDP to the multicast group), the
// device description (fetched over HTTP and decoded), and the SOAP actions of a service at
// its control URL. The chain node's two UPnP clients are made of these; the gateway of
// gateway.h, which the relay node maps its ports through, speaks UPnP through miniupnpc.
//
// Everything a LAN device answers is bounded: a search by its deadline and its count of
// answers, a datagram by its buffer, an HTTP reply by kMaxReply bytes and kHttpTimeout, an
// XML document by its depth and element count. What is malformed is refused with an error.
//
// The request bytes are those that gateways in the field take: the M-SEARCH of
// SearchRequest, and the SOAP request of Call (its headers in that order, the envelope's
// prefixes s and u, the User-Agent of a client that gateways know).
//
// Thread safety: free functions, reentrant.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/endpoint.h"

namespace corvex::nat::upnp {

// ---- SSDP

// The search group, 239.255.255.250:1900.
const net::Endpoint& SsdpGroup();

// The M-SEARCH for `st`, answers wanted within 2 seconds (MX).
std::string SearchRequest(std::string_view st);

struct SearchOptions {
  net::Endpoint to = SsdpGroup();  // moved for tests
  std::string st = "ssdp:all";
  // The search is sent once a pass; every pass reads until the one deadline, `wait` from
  // the start, so later passes get only what is left of it.
  int passes = 1;
  std::chrono::milliseconds wait{2000};
  // The first datagram that arrives after each search is dropped unread.
  bool skip_first = false;
  size_t datagram_size = 2048;  // a longer datagram is cut to this
  size_t max_answers = 64;      // the search ends after this many datagrams
};

// Sends the search and hands each datagram to `visit` until it returns true, the deadline
// passes or max_answers have come. Errors of opening the socket or of a send are returned
// (no route to the group: the send's error); the end of the wait is no error.
Status Search(const SearchOptions& o, const std::function<bool(std::string_view)>& visit);

// The value of header `name` (any letter case) of an HTTP-style message: the text after
// "\r\n<name>:" up to the next "\r\n", white space trimmed; nullopt when the header is
// missing or its line has no end.
std::optional<std::string> HeaderValue(std::string_view message, std::string_view name);

// ---- Device description

struct Service {
  std::string serviceType;
  std::string controlURL;
};
struct ServiceList {
  std::vector<Service> service;
};
struct Device;
struct DeviceList {
  std::vector<Device> device;
};
struct Device {
  std::string deviceType;
  DeviceList deviceList;
  ServiceList serviceList;
};
struct Root {
  Device device;
};

// Decodes a description: the root element may have any name, elements not read here are
// skipped, and a misplaced element reads as empty. A document that is no XML, is nested
// deeper than 32 elements or has more than 10000 is refused ("XML syntax error: ...",
// "XML nested too deeply", "XML document too large").
Expected<Root> ParseDescription(std::string_view xml);

// Visits the services of a device and then those of its devices, in document order, until
// `visit` returns true; whether it did.
bool VisitServices(const Device& d, const std::function<bool(const Service&)>& visit);

// How a service's control URL is made from the description's URL.
enum class ControlUrlJoin {
  // An absolute http URL stands as it is; a path goes on the description's scheme and
  // host, with a "/" put in front of a relative one.
  kResolve,
  // The description's URL up to the first "/" after "://" (the whole URL without one),
  // followed by the controlURL text unchanged.
  kAppend,
};
std::string ControlUrl(std::string_view descURL, std::string_view controlURL, ControlUrlJoin join);

// ---- HTTP to the gateway

inline constexpr size_t kMaxReply = 1 << 20;
inline constexpr std::chrono::seconds kHttpTimeout{10};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Only plain http URLs with a port from 1 to 65535 are the gateway's: "unsupported URL: <url>",
// "bad port in URL: <url>".
Status CheckUrl(std::string_view url);

// One request over a connection of its own to the URL's host (never through a proxy),
// within kHttpTimeout; any status is a reply. A body over kMaxReply fails with
// "http: gateway reply too large".
Expected<HttpReply> Fetch(const std::string& url);

// ---- SOAP

using Arguments = std::vector<std::pair<std::string, std::string>>;

// <u:ACTION xmlns:u="SERVICETYPE">\r\n<NAME>VALUE</NAME>...</u:ACTION>
std::string ActionElement(std::string_view action, std::string_view serviceType,
                          const Arguments& args);

// POSTs the action to the service; the reply's body, or "Error <status> for <action>" when
// the status is 400 or more.
Expected<std::string> Call(const std::string& controlURL, std::string_view serviceType,
                           std::string_view action, const Arguments& args);

// The text of one argument of an action's reply, which must be a SOAP 1.1 Envelope with a
// Body holding <ACTION>Response; "no <argument> in the <action> reply" when it holds none.
Expected<std::string> ReplyArgument(std::string_view xml, std::string_view action,
                                    std::string_view argument);

}  // namespace corvex::nat::upnp
