// The LAN gateway of the tests' own (SSDP and HTTP responders, descriptions), under the
// names the chain node's tests use.
#pragma once

#include "platform/nat/upnp_responder_test_util.h"

namespace corvex::p2p::netutil {

using corvex::nat::Description;
using corvex::nat::HttpResponder;
using corvex::nat::kIpService;
using corvex::nat::Service;
using corvex::nat::SsdpResponder;

}  // namespace corvex::p2p::netutil
