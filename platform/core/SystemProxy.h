// The proxy a Linux program is told to use: the https_proxy family of environment variables,
// with no_proxy naming the hosts reached directly.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The proxy for https connections as "host" or "host:port": https_proxy, else HTTPS_PROXY, else
// http_proxy. A scheme ("http://"), credentials ("user:pass@") and a trailing path are dropped;
// empty when none is set.
std::string SystemProxy();

// True when no_proxy (else NO_PROXY) says `host` is reached without the proxy: "*", or an entry
// equal to the host or to one of its parent domains ("example.org" and ".example.org" both take
// "a.example.org"), compared without regard to case; a port after an entry is ignored.
bool SystemProxyBypasses(std::string_view host);

// The proxy for a connection to `host`: SystemProxy, or empty when no_proxy names the host. An
// empty host is not matched against no_proxy.
std::string SystemProxyFor(std::string_view host);

} // namespace platform
