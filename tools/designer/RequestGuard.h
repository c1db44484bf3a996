// Which requests the design page's server answers: the ones that carry this run's token and
// come from this server's own page.
//
// The server listens on 127.0.0.1 only, but any page open in the same browser can send it
// requests, and a page on a name that its owner points at 127.0.0.1 (DNS rebinding) would
// even read the answers. So a request must carry the random token printed in the URL, name
// this server in Host, and, when the browser says where it comes from, come from this
// server's own origin.
#pragma once

#include <optional>
#include <string>

namespace designer {

class RequestGuard {
 public:
  // `token`: the secret that every request must carry; `port`: the port the server listens on.
  RequestGuard(std::string token, int port);

  // Null when the request may be answered; otherwise the reason it is refused, for the answer.
  // `origin` is empty when the request has no Origin header.
  std::optional<std::string> Refusal(const std::string& host, const std::string& origin,
                                     const std::string& token) const;

  const std::string& Token() const { return FToken; }
  int Port() const { return FPort; }

 private:
  bool OwnHost(const std::string& host) const;

  std::string FToken;
  int FPort;
};

// 128 bits from the kernel's random source as 32 hexadecimal digits.
std::string NewToken();

}  // namespace designer
