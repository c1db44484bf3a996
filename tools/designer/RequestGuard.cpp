/*
 * Decides from a request's Host, Origin and token whether it may be answered, and makes random
 * tokens. Refusal checks the three in that order and returns the text for the first that fails, so
 * the token is compared only once both names fit.
 */
#include "tools/designer/RequestGuard.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace designer {

RequestGuard::RequestGuard(std::string token, int port) : FToken(std::move(token)), FPort(port) {}

bool RequestGuard::OwnHost(const std::string& host) const {
  const std::string port = ":" + std::to_string(FPort);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

namespace {

// Compares in time that does not depend on where the texts first differ.
bool SameSecret(const std::string& given, const std::string& secret) {
  // Equal lengths also keep given[i] in range below.
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::string> RequestGuard::Refusal(const std::string& host, const std::string& origin,
                                                 const std::string& token) const {
  if (!OwnHost(host)) return "Host \"" + host + "\" is not this server.";
  if (!origin.empty() && !OwnHost(origin.rfind("http://", 0) == 0 ? origin.substr(7) : ""))
    return "Origin \"" + origin + "\" is not this server's page.";
  if (!SameSecret(token, FToken)) return "The request lacks this session's token.";
  return std::nullopt;
}

std::string NewToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues behind what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high half goes first: 0x3F becomes "3f".
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

}  // namespace designer
