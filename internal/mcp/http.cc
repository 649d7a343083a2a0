#include "internal/mcp/http.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "internal/base/strings.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

using nlohmann::json;

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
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
  if (!port || *port < 0 || *port > 65535) {
    return Error("address " + std::string(addr) + ": invalid port");
  }
  if (host.empty()) host = "127.0.0.1";
  return ListenAddr{host, static_cast<int>(*port)};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 2;  // "127" and the part after its point
  for (char c : h.substr(4)) {
    if (c == '.') {
      ++parts;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return parts == 4;
}

struct HttpTransport::Impl {
  const Server& server;
  std::string path;
  httplib::Server http;
  ListenAddr bound;
  int port = -1;
  std::mutex mu;
  std::set<std::string> sessions;
  // Calls in progress by session id and request id text, so that a
  // cancellation notice or the end of the session cancels them.
  std::map<std::pair<std::string, std::string>, cliutil::Context*> running;

  Impl(const Server& s, std::string p) : server(s), path(std::move(p)) {}

  static std::string NewSessionID() {
    unsigned char bytes[16];
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    return HexEncode(bytes, sizeof bytes);
  }

  bool OriginAllowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string host = origin.substr(scheme + 3);
    if (size_t slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      host = close == std::string::npos ? host : host.substr(1, close - 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
      host.resize(c);
    }
    host = ToLower(host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == ToLower(bound.host);
  }

  static void SendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(EncodeMessage(body), "application/json");
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    if (!OriginAllowed(req)) {
      SendJSON(res, 403, ErrorResponse(nullptr, kInvalidRequest, "Forbidden: origin not allowed"));
      return;
    }
    auto decoded = DecodeMessage(req.body);
    if (!decoded) {
      SendJSON(res, 400, ErrorResponse(nullptr, kParseError, "Parse error"));
      return;
    }
    if (req.has_header("MCP-Protocol-Version")) {
      std::string v = req.get_header_value("MCP-Protocol-Version");
      bool known = false;
      for (const auto& s : SupportedProtocolVersions()) known = known || s == v;
      if (!known) {
        SendJSON(res, 400, ErrorResponse(nullptr, kInvalidRequest,
                                         "Bad Request: unsupported protocol version " + v));
        return;
      }
    }
    if (IsInitializeRequest(*decoded)) {
      std::string id = NewSessionID();
      {
        std::lock_guard<std::mutex> lock(mu);
        sessions.insert(id);
      }
      res.set_header("Mcp-Session-Id", id);
    } else {
      std::string id = req.get_header_value("Mcp-Session-Id");
      if (id.empty()) {
        SendJSON(res, 400, ErrorResponse(nullptr, kInvalidRequest,
                                         "Bad Request: Mcp-Session-Id header is required"));
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!sessions.count(id)) {
        SendJSON(res, 404, ErrorResponse(nullptr, kInvalidRequest, "session not found"));
        return;
      }
    }
    std::string session = res.has_header("Mcp-Session-Id") ? res.get_header_value("Mcp-Session-Id")
                                                           : req.get_header_value("Mcp-Session-Id");
    const json& msg = *decoded;
    if (msg.is_object() && !msg.contains("id") && msg.value("method", json()) == "notifications/cancelled") {
      auto params = msg.find("params");
      if (params != msg.end() && params->is_object() && params->contains("requestId")) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = running.find({session, EncodeMessage((*params)["requestId"])});
        if (it != running.end()) it->second->Cancel();
      }
      res.status = 202;
      return;
    }
    cliutil::Context ctx;
    std::optional<std::pair<std::string, std::string>> key;
    if (auto id = RequestID(msg)) {
      key = std::make_pair(session, EncodeMessage(*id));
      std::lock_guard<std::mutex> lock(mu);
      running[*key] = &ctx;
    }
    auto answer = server.Handle(msg, ctx);
    if (key) {
      std::lock_guard<std::mutex> lock(mu);
      auto it = running.find(*key);
      if (it != running.end() && it->second == &ctx) running.erase(it);
    }
    if (!answer) {
      res.status = 202;
      return;
    }
    SendJSON(res, 200, *answer);
  }

  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (!OriginAllowed(req)) {
      res.status = 403;
      return;
    }
    std::string id = req.get_header_value("Mcp-Session-Id");
    if (id.empty()) {
      SendJSON(res, 400, ErrorResponse(nullptr, kInvalidRequest,
                                       "Bad Request: Mcp-Session-Id header is required"));
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    res.status = sessions.erase(id) ? 200 : 404;
    for (auto& [key, ctx] : running) {
      if (key.first == id) ctx->Cancel();
    }
  }

  void CancelAll() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [key, ctx] : running) ctx->Cancel();
  }
};

HttpTransport::HttpTransport(const Server& server, std::string path)
    : impl_(std::make_unique<Impl>(server, std::move(path))) {
  Impl* impl = impl_.get();
  impl->http.set_payload_max_length(16u << 20);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server bind a port that is already in use.
  impl->http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl->http.Post(impl->path, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Post(req, res);
  });
  impl->http.Delete(impl->path, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Delete(req, res);
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST, DELETE");
  };
  impl->http.Get(impl->path, notAllowed);
  impl->http.Put(impl->path, notAllowed);
  impl->http.Patch(impl->path, notAllowed);
}

HttpTransport::~HttpTransport() { Stop(); }

Error HttpTransport::Bind(std::string_view addr) {
  auto parsed = ParseListenAddr(addr);
  if (!parsed) return Error("listen tcp " + std::string(addr) + ": " + parsed.error().message());
  impl_->bound = *parsed;
  errno = 0;
  int port = parsed->port == 0 ? impl_->http.bind_to_any_port(parsed->host)
                               : (impl_->http.bind_to_port(parsed->host, parsed->port) ? parsed->port : -1);
  if (port < 0) {
    int e = errno;
    std::string why = e != 0 ? std::strerror(e) : "cannot bind";
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error("listen tcp " + std::string(addr) + ": bind: " + why);
  }
  impl_->port = port;
  return Error();
}

int HttpTransport::port() const { return impl_->port; }

const std::string& HttpTransport::host() const { return impl_->bound.host; }

Error HttpTransport::Serve() {
  if (!impl_->http.listen_after_bind()) return Error("http: serving stopped unexpectedly");
  return Error();
}

void HttpTransport::Stop() {
  if (!impl_) return;
  impl_->CancelAll();
  impl_->http.stop();
}

}  // namespace kelvrin::mcp
