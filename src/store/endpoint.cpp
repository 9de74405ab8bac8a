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

bool isKnownScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "unix" || scheme == "unixs";
}

bool isSocketScheme(std::string_view scheme) { return scheme == "unix" || scheme == "unixs"; }

// True for a URL scheme's shape: a letter, then letters, digits, '+', '-' and '.'. A password
// holding "://" does not make the text before it a scheme.
bool looksLikeScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// An endpoint taken apart as a URL is: the scheme before the first "://" (when there is one), the user-info
// part up to the last '@', which is dropped, then the authority up to the next '/' and the rest
// from that '/'. A host and a port never hold '@' and a path after the port is never usable, while
// a password may well hold '/' and '@': any '@' ends the user-info. Only a socket endpoint whose
// absolute path follows "://" at once (unix:///run/a@b.sock) has none, so its path keeps its '@'.
struct EndpointParts {
  bool hasScheme = false;
  std::string_view scheme, authority, path;
};

EndpointParts partsOf(std::string_view endpoint) {
  EndpointParts parts;
  std::string_view rest = endpoint;
  size_t separator = endpoint.find("://");
  if (separator != std::string_view::npos && looksLikeScheme(endpoint.substr(0, separator))) {
    parts.hasScheme = true;
    parts.scheme = endpoint.substr(0, separator);
    rest = endpoint.substr(separator + 3);
  }
  bool absoluteSocketPath = parts.hasScheme && isSocketScheme(parts.scheme) && rest.starts_with('/');
  size_t at = absoluteSocketPath ? std::string_view::npos : rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  size_t slash = rest.find('/');
  parts.authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return parts;
}

std::string lowerCase(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// An authority split at the port's colon; the host keeps its brackets. No colon: no port.
struct HostPort {
  std::string_view host, port;
  bool hasPort = false;
};

HostPort splitHostPort(std::string_view authority) {
  // A bracketed IPv6 address holds colons of its own: the port's colon follows the bracket.
  size_t from = authority.starts_with("[") ? authority.find(']') : 0;
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || from == std::string_view::npos || colon < from) return {authority, {}, false};
  return {authority.substr(0, colon), authority.substr(colon + 1), true};
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// True for a plausible host name or address: letters, digits and . - _ : %, not starting with '-'.
bool isPlausibleHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// Why a host:port authority, followed by `path`, cannot be dialled; nullptr when it can.
const char* hostPortProblem(std::string_view authority, std::string_view path) {
  if (authority.empty()) return "no host";
  HostPort split = splitHostPort(authority);
  if (!split.hasPort || split.port.empty()) return "no port";
  if (!allDigits(split.port) || split.port.size() > 5 || std::stoi(std::string(split.port)) < 1 ||
      std::stoi(std::string(split.port)) > 65535)
    return "port not a number from 1 to 65535";
  std::string_view host = withoutBrackets(split.host);
  if (host.empty()) return "no host";
  if (!isPlausibleHost(host)) return "bad host name";
  if (!path.empty()) return "path after the port";
  return nullptr;
}

// Why the endpoint cannot be used; nullptr when it can.
const char* unusableBecause(std::string_view endpoint) {
  if (endpoint.empty()) return "empty";
  if (isBlank(endpoint.front()) || isBlank(endpoint.back())) return "blanks around it";
  EndpointParts parts = partsOf(endpoint);
  if (parts.hasScheme && !isKnownScheme(parts.scheme))
    return isKnownScheme(lowerCase(parts.scheme)) ? "scheme not in lower case"
                                                  : "unknown scheme (known: http, https, unix, unixs)";
  if (parts.hasScheme && isSocketScheme(parts.scheme))
    return parts.authority.empty() && parts.path.empty() ? "no socket path" : nullptr;
  return hostPortProblem(parts.authority, parts.path);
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
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string endpointProblem(std::string_view endpoint) {
  const char* why = unusableBecause(endpoint);
  return why ? std::string("unusable endpoint: ") + why : "";
}

std::string withoutUserInfo(std::string_view endpoint) {
  EndpointParts parts = partsOf(endpoint);
  std::string text = parts.hasScheme ? std::string(parts.scheme) + "://" : "";
  return text + std::string(parts.authority) + std::string(parts.path);
}

std::string endpointsForDisplay(const std::vector<std::string>& endpoints) {
  std::string list;
  for (size_t i = 0; i < endpoints.size(); ++i) list += (i == 0 ? "" : ",") + withoutUserInfo(endpoints[i]);
  return list;
}

std::string grpcTarget(std::string_view endpoint) {
  if (unusableBecause(endpoint)) return "";
  EndpointParts parts = partsOf(endpoint);
  if (parts.hasScheme && isSocketScheme(parts.scheme)) return "unix:" + std::string(parts.authority) + std::string(parts.path);
  return "dns:///" + std::string(parts.authority);
}

EndpointAddress endpointAddress(std::string_view endpoint) {
  if (unusableBecause(endpoint)) return {};
  EndpointParts parts = partsOf(endpoint);
  if (parts.hasScheme && isSocketScheme(parts.scheme))
    return {std::string(parts.authority) + std::string(parts.path), "", ""};
  HostPort split = splitHostPort(parts.authority);
  return {"", std::string(withoutBrackets(split.host)), std::string(split.port)};
}

bool isLocalTarget(std::string_view target) {
  if (target.starts_with("unix:")) return true;
  std::string_view hostPort = target.substr(std::string_view("dns:///").size());
  std::string lower = lowerCase(withoutBrackets(hostPort.substr(0, hostPort.rfind(':'))));
  bool ipv4Loopback = lower.starts_with("127.") && lower.find_first_not_of("0123456789.") == std::string::npos;
  return lower == "localhost" || lower == "::1" || ipv4Loopback;
}

bool usesTls(std::string_view endpoint, bool tlsWithoutScheme) {
  EndpointParts parts = partsOf(endpoint);
  if (!parts.hasScheme) return tlsWithoutScheme;
  return parts.scheme == "https" || parts.scheme == "unixs";
}
