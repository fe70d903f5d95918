/*
 * Finds UPnP gateways by multicast search, reads their device descriptions and runs SOAP actions
 * on their services. The caller joins the steps: Search passes raw datagrams to a visitor,
 * HeaderValue reads a field from one, Fetch and ParseDescription turn a URL into a device tree,
 * VisitServices and ControlUrl lead to a control address, and Call and ReplyArgument run an action
 * and pick out a result. Fetch and Call share Exchange, which checks the URL and caps the reply.
 * Both XML readers go through Load, whose shape check has to pass before ReadDevice may recurse.
 * Nothing is kept between calls except the constant search group.
 */
#include "platform/nat/upnp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <pugixml.hpp>

#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/net/udp.h"

namespace corvex::nat::upnp {

namespace {

constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxElements = 10000;
constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// The result has the length of the input, which HeaderValue relies on for its offsets. The
// unsigned char parameter matters because tolower is undefined for negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "s:Body" gives "Body", and a name without a colon comes back whole. The view points into the
// document and must not outlive it.
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace an element's prefix (or the default namespace) stands for.
std::string_view NamespaceOf(pugi::xml_node n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  // Starts at the element itself and climbs, so the nearest declaration wins, as XML scoping asks.
  // For "s:Envelope" it looks for "xmlns:s"; when no ancestor declares it, the result is empty.
  for (; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

// The character data directly inside an element.
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    // One text can be several nodes, for example when a CDATA section stands in its middle, so the
    // pieces are joined: "/ctl" followed by CDATA "/a" gives "/ctl/a".
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The first of several matches wins. A miss gives a null node, which tests false and has no
// children.
pugi::xml_node FirstChild(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// Refuses documents deeper or larger than the limits, walking without recursion.
Status CheckShape(const pugi::xml_document& doc) {
  size_t count = 0;
  std::vector<std::pair<pugi::xml_node, size_t>> stack{{doc, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    // The document node counts as 0 and the root element as 1, so 32 nested elements pass and an
    // element on level 33 is refused.
    if (depth > kMaxDepth) return Fail(Error("XML nested too deeply"));
    for (auto c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      if (++count > kMaxElements) return Fail(Error("XML document too large"));
      stack.emplace_back(c, depth + 1);
    }
  }
  return {};
}

Status Load(pugi::xml_document& doc, std::string_view xml) {
  // load_buffer parses a copy, so doc stays usable after the storage behind xml is gone. The
  // encoding is fixed to UTF-8 rather than detected.
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Fail(Error(fmt::format("XML syntax error: {}", r.description())));
  return CheckShape(doc);
}

// Matches local names and ignores namespaces. A repeated deviceType overwrites the earlier one,
// while repeated lists add to what is there.
void ReadDevice(const pugi::xml_node& n, Device& d) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "deviceType") {
      d.deviceType = TextOf(c);
    } else if (name == "deviceList") {
      for (auto dev : c.children()) {
        if (dev.type() != pugi::node_element || LocalName(dev) != "device") continue;
        // The new element is filled in place. The reference stays valid during the recursion,
        // which grows the child's own lists and not this one.
        d.deviceList.device.emplace_back();
        ReadDevice(dev, d.deviceList.device.back());  // depth bounded by CheckShape
      }
    } else if (name == "serviceList") {
      for (auto svc : c.children()) {
        if (svc.type() != pugi::node_element || LocalName(svc) != "service") continue;
        Service s;
        // A service without a type or control URL is kept with that field empty, so visitors must
        // expect empty strings.
        if (auto t = FirstChild(svc, "serviceType")) s.serviceType = TextOf(t);
        if (auto u = FirstChild(svc, "controlURL")) s.controlURL = TextOf(u);
        d.serviceList.service.push_back(std::move(s));
      }
    }
  }
}

// "scheme://host[:port]" of a URL: up to the first "/" after "://" (all of it without one).
std::string_view BaseOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t slash = scheme == std::string_view::npos ? url.find('/') : url.find('/', scheme + 3);
  return slash == std::string_view::npos ? url : url.substr(0, slash);
}

}  // namespace

const net::Endpoint& SsdpGroup() {
  // Built on first use, so SearchOptions can take it as a default even while other static objects
  // are still being set up.
  static const net::Endpoint group{"239.255.255.250", 1900};
  return group;
}

std::string SearchRequest(std::string_view st) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\n"
      "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
      st);
}

Status Search(const SearchOptions& o, const std::function<bool(std::string_view)>& visit) {
  auto sock = net::UdpSocket::Bind(net::Endpoint{"0.0.0.0", 0});
  if (!sock) return Fail(sock.error());
  (*sock)->SetReadDeadline(net::Clock::now() + o.wait);
  const std::string search = SearchRequest(o.st);
  // At least one byte, so a datagram_size of 0 still gives the socket a buffer to read into.
  std::vector<uint8_t> buf(std::max<size_t>(o.datagram_size, 1));
  // Counted over all passes together, so max_answers limits the whole search and not one pass.
  size_t answers = 0;
  for (int pass = 0; pass < o.passes; ++pass) {
    if (auto s = (*sock)->SendTo(
            o.to, std::span(reinterpret_cast<const uint8_t*>(search.data()), search.size()));
        !s) {
      return Fail(s.error());
    }
    // The dropped datagram does not count as an answer, but the wait for it uses up the shared
    // deadline.
    if (o.skip_first) (void)(*sock)->ReceiveFrom(buf);
    while (answers < o.max_answers) {
      auto got = (*sock)->ReceiveFrom(buf);
      // A failed receive, the deadline included, ends this pass and not the search: the next pass
      // sends again.
      if (!got) break;
      ++answers;
      if (visit(std::string_view(reinterpret_cast<const char*>(buf.data()), got->first))) {
        return {};
      }
    }
    if (answers >= o.max_answers) break;
  }
  return {};
}

std::optional<std::string> HeaderValue(std::string_view message, std::string_view name) {
  std::string lower = Lower(message);
  // The leading line break keeps "st" from matching inside "HOST:" and keeps the first line of the
  // message out of the search.
  std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = message.substr(at + key.size());
  size_t eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  return std::string(Trim(rest.substr(0, eol)));
}

Expected<Root> ParseDescription(std::string_view xml) {
  pugi::xml_document doc;
  if (auto l = Load(doc, xml); !l) return Fail(l.error());
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error("XML syntax error: no root element"));
  Root out;
  // A root without a device is no error and gives an empty Device. The strings are copied out, so
  // the result does not depend on doc.
  if (auto dev = FirstChild(root, "device")) ReadDevice(dev, out.device);
  return out;
}

bool VisitServices(const Device& d, const std::function<bool(const Service&)>& visit) {
  for (const auto& s : d.serviceList.service) {
    if (visit(s)) return true;
  }
  for (const auto& c : d.deviceList.device) {
    if (VisitServices(c, visit)) return true;  // depth bounded by ParseDescription
  }
  return false;
}

std::string ControlUrl(std::string_view descURL, std::string_view controlURL,
                       ControlUrlJoin join) {
  if (join == ControlUrlJoin::kAppend) return std::string(BaseOf(descURL)) + std::string(controlURL);
  if (Lower(controlURL.substr(0, 7)) == "http://") return std::string(controlURL);
  std::string out(BaseOf(descURL));
  // The empty test must come first, as it guards the index. An empty control URL gives the base
  // with a "/".
  if (controlURL.empty() || controlURL[0] != '/') out += '/';
  out += controlURL;
  return out;
}

Status CheckUrl(std::string_view url) {
  auto u = http::ParseUrl(url);
  if (!u || u->scheme != "http") return Fail(Error(fmt::format("unsupported URL: {}", url)));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), v);
  // from_chars stops at the first character that is no digit, so the end pointer has to be
  // compared too: "80x" parses as 80 but is refused. An empty port fails through ec, and 70000
  // through the range.
  if (ec != std::errc() || p != u->port.data() + u->port.size() || v == 0 || v > 65535) {
    return Fail(Error(fmt::format("bad port in URL: {}", url)));
  }
  return {};
}

namespace {

Expected<HttpReply> Exchange(std::string_view method, const std::string& url,
                             http::Headers headers, std::string_view body) {
  if (auto s = CheckUrl(url); !s) return Fail(s.error());
  HttpReply out;
  http::RequestOptions o;
  // libcurl's own Accept is left out: what goes out is the headers given, after the Host.
  headers.emplace_back("Accept", "");
  o.headers = std::move(headers);
  o.body = body;
  o.timeout = kHttpTimeout;
  o.direct = true;  // the gateway is on the LAN: no proxy stands between
  o.on_body = [&out](std::string_view piece) -> Status {
    // Tested before the append, so out.body stays within kMaxReply; a reply of exactly that size
    // passes.
    if (out.body.size() + piece.size() > kMaxReply) {
      return Fail(Error("http: gateway reply too large"));
    }
    out.body.append(piece);
    return {};
  };
  auto r = http::Send(method, url, o);
  if (!r) return Fail(r.error());
  out.status = r->status;
  return out;
}

}  // namespace

Expected<HttpReply> Fetch(const std::string& url) {
  return Exchange("GET", url, {{"Connection", "close"}}, {});
}

std::string ActionElement(std::string_view action, std::string_view serviceType,
                          const Arguments& args) {
  std::string out = fmt::format("<u:{} xmlns:u=\"{}\">\r\n", action, serviceType);
  for (const auto& [name, value] : args) out += fmt::format("<{0}>{1}</{0}>", name, value);
  out += fmt::format("</u:{}>", action);
  return out;
}

Expected<std::string> Call(const std::string& controlURL, std::string_view serviceType,
                           std::string_view action, const Arguments& args) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\" ?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\">\r\n<s:Body>{}"
      "</s:Body></s:Envelope>",
      kSoapEnvelopeNs, kSoapEncodingNs, ActionElement(action, serviceType, args));
  auto reply = Exchange("POST", controlURL,
                        {{"Content-Type", "text/xml ; charset=\"utf-8\""},
                         {"User-Agent", "Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3"},
                         {"SOAPAction", fmt::format("\"{}#{}\"", serviceType, action)},
                         {"Connection", "Close"},
                         {"Cache-Control", "no-cache"},
                         {"Pragma", "no-cache"},
                         {"Content-Length", std::to_string(body.size())}},
                        body);
  if (!reply) return Fail(reply.error());
  // The body of an error reply is dropped. A lower status passes the body on, and ReplyArgument
  // then decides whether it is a SOAP reply.
  if (reply->status >= 400) {
    return Fail(Error(fmt::format("Error {} for {}", reply->status, action)));
  }
  return std::move(reply->body);
}

Expected<std::string> ReplyArgument(std::string_view xml, std::string_view action,
                                    std::string_view argument) {
  pugi::xml_document doc;
  if (auto l = Load(doc, xml); !l) return Fail(l.error());
  pugi::xml_node env = doc.document_element();
  const Error missing(fmt::format("no {} in the {} reply", argument, action));
  // Compares the namespace and not the prefix, so a gateway may write "SOAP-ENV:Envelope" as long
  // as the prefix stands for the SOAP 1.1 namespace.
  if (LocalName(env) != "Envelope" || NamespaceOf(env) != kSoapEnvelopeNs) return Fail(missing);
  pugi::xml_node body = FirstChild(env, "Body");
  if (!body || NamespaceOf(body) != kSoapEnvelopeNs) return Fail(missing);
  // For "GetExternalIPAddress" this is "GetExternalIPAddressResponse"; its namespace is not
  // compared.
  pugi::xml_node resp = FirstChild(body, std::string(action) + "Response");
  if (!resp) return Fail(missing);
  pugi::xml_node arg = FirstChild(resp, argument);
  if (!arg) return Fail(missing);
  // An argument that is present but empty gives an empty string, not the "missing" error.
  return TextOf(arg);
}

}  // namespace corvex::nat::upnp
