/*
 * Turns the transport's option values and header texts into plain answers. It splits a listen
 * address into host and port, checks an Origin's host against loopback names and the bound host,
 * and judges an Accept header by the most specific matching range and its quality. From these it
 * builds the checks a POST or GET passes before its body is read; each refusal carries an HTTP
 * status and a message.
 */
#include "internal/mcp/http_rules.h"

#include <cctype>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives host "::1", while an
  // unbracketed "::1:80" is refused below.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address " + std::string(addr) + ": missing port in address");
  }
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("address " + std::string(addr) + ": too many colons in address");
  }
  auto port = textfmt::ParseInt(port_text);
  // Port 0 passes the range check.
  if (!port || *port < 0 || *port > 65535) {
    return Error("address " + std::string(addr) + ": invalid port");
  }
  if (host.empty()) host = "127.0.0.1";
  return ListenAddr{host, static_cast<int>(*port)};
}

bool OriginAllowed(std::string_view origin, std::string_view bound_host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  std::string h = ToLower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == ToLower(bound_host);
}

namespace {

// True for a quality value of zero ("0", "0.", "0.000"): the range refuses
// its types. Any other text counts as a positive quality.
bool ZeroQuality(std::string_view q) {
  q = TrimSpace(q);
  // "0", "0." and "0.000" count as zero; "00" and "0.001" do not, since a '.' must follow the
  // first '0' and only zeros may follow it.
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  for (char c : q.substr(1)) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

bool Accepts(std::string_view accept, std::string_view type) {
  const std::string want = ToLower(type);
  const std::string major = want.substr(0, want.find('/')) + "/*";
  // The most specific range that names the type decides; among equally
  // specific ones, the highest quality.
  int best_rank = -1;
  bool best_refuses = true;
  size_t start = 0;
  // The "<=" also reads the range after the last comma. Setting start past the end ends the loop,
  // and an empty header yields one empty range that matches nothing.
  while (start <= accept.size()) {
    size_t comma = accept.find(',', start);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view range = accept.substr(start, comma - start);
    start = comma + 1;
    size_t semi = range.find(';');
    std::string name = ToLower(TrimSpace(range.substr(0, semi)));
    int rank = name == want ? 2 : name == major ? 1 : name == "*/*" ? 0 : -1;
    if (rank < 0) continue;
    bool refuses = false;
    while (semi != std::string_view::npos) {
      std::string_view rest = range.substr(semi + 1);
      semi = rest.find(';');
      std::string_view param = TrimSpace(rest.substr(0, semi));
      range = rest;
      size_t eq = param.find('=');
      if (eq != std::string_view::npos && ToLower(TrimSpace(param.substr(0, eq))) == "q") {
        // When a range repeats "q", the last one counts.
        refuses = ZeroQuality(param.substr(eq + 1));
      }
    }
    if (rank > best_rank) {
      best_rank = rank;
      best_refuses = refuses;
    } else if (rank == best_rank) {
      best_refuses = best_refuses && refuses;
    }
  }
  // An Accept header that names no matching range admits nothing.
  return best_rank >= 0 && !best_refuses;
}

std::size_t MaxRequestBytes(const HttpOptions& o) { return o.max_body + o.header_limit; }

std::size_t ReadBufferBytes(const HttpOptions& o) { return o.header_limit + (64u << 10); }

std::optional<HttpRefusal> CheckPost(std::string_view content_type, std::string_view accept,
                                     const std::string* protocol_version) {
  std::string type = ToLower(content_type);
  // Parameters and case are ignored: "Application/JSON; charset=utf-8" passes.
  if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
    return HttpRefusal{415, "Unsupported Media Type: Content-Type must be application/json"};
  }
  if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
    return HttpRefusal{406, "Not Acceptable: Accept must include application/json and text/event-stream"};
  }
  if (protocol_version) {
    bool known = false;
    for (const auto& v : SupportedProtocolVersions()) known = known || v == *protocol_version;
    if (!known) return HttpRefusal{400, "Bad Request: unsupported protocol version " + *protocol_version};
  }
  return std::nullopt;
}

std::optional<HttpRefusal> CheckGet(std::string_view accept) {
  if (!Accepts(accept, "text/event-stream")) {
    return HttpRefusal{406, "Not Acceptable: Accept must include text/event-stream"};
  }
  return std::nullopt;
}

}  // namespace kelvrin::mcp
