/*
 * Turns the endpoint setting into gRPC targets: chosenEndpoints picks the list, splitEndpoints
 * cuts it up, and grpcTarget checks one endpoint and rewrites it. The rewriting drops the scheme,
 * so usesTls needs the endpoint as written, while isLocalTarget takes the finished target.
 */
#include "endpoint.h"

#include <cctype>

#include "ascii.h"

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// True for "host:port", "[v6]:port" with a port from 1 to 65535 and a plausible host name.
bool isHostPort(std::string_view s) {
  // The last colon is the separator, so "[::1]:2379" splits into "[::1]" and "2379".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  // The digit and length checks come first because std::stoi throws on text it cannot convert; it
  // sees 99999 at most.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
      std::stoi(std::string(port)) > 65535)
    return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return host.front() != '-';
}

}  // namespace

std::string chosenEndpoints(const std::string& option, bool named, const char* environment) {
  if (named || !environment || !*environment) return option;
  return environment;
}

std::vector<std::string> splitEndpoints(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // Without a further comma the count reaches past the end, and substr takes the rest. "a,,b"
    // gives "a", "" and "b".
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string grpcTarget(std::string_view endpoint) {
  for (std::string_view scheme : {"unix://", "unixs://"}) {
    if (endpoint.starts_with(scheme)) {
      std::string_view path = endpoint.substr(scheme.size());
      return path.empty() ? "" : "unix:" + std::string(path);
    }
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (endpoint.starts_with(scheme)) {
      endpoint = endpoint.substr(scheme.size());
      break;
    }
  }
  return isHostPort(endpoint) ? "dns:///" + std::string(endpoint) : "";
}

bool isLocalTarget(std::string_view target) {
  if (target.starts_with("unix:")) return true;
  // The prefix is cut by length, so a target that is not a unix one must come from a successful
  // grpcTarget call.
  std::string_view hostPort = target.substr(std::string_view("dns:///").size());
  std::string_view host = hostPort.substr(0, hostPort.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The character check keeps a host name such as "127.example.com" from counting as loopback.
  bool ipv4Loopback = lower.starts_with("127.") && lower.find_first_not_of("0123456789.") == std::string::npos;
  return lower == "localhost" || lower == "::1" || ipv4Loopback;
}

bool usesTls(std::string_view endpoint, bool tlsWithoutScheme) {
  if (endpoint.starts_with("https://") || endpoint.starts_with("unixs://")) return true;
  if (endpoint.find("://") != std::string_view::npos) return false;
  return tlsWithoutScheme;
}
