#pragma once

#include <string>
#include <string_view>
#include <vector>

// The endpoint list a run uses, as etcdctl chooses it: the -etcd value `option` when the command
// line named -etcd (`named`), even with its default value; otherwise ETCDCTL_ENDPOINTS
// (`environment`, null when unset) unless it is empty; otherwise `option`, the default.
std::string chosenEndpoints(const std::string& option, bool named, const char* environment);

// The endpoints of the -etcd option's text: split at every comma, each part as it stands.
std::vector<std::string> splitEndpoints(const std::string& list);

// Why an endpoint can never be used, as "unusable endpoint: <why>", or "" when it can. Usable are
// host:port and [v6]:port, either bare or after http:// or https://, and unix://path or
// unixs://path; a user-info part ("name:password@" before the host) is allowed and ignored. The
// user-info part is everything up to the last '@', whatever it holds ('/' included), except after
// unix:/// and unixs:///, where an absolute socket path follows at once.
std::string endpointProblem(std::string_view endpoint);

// The endpoint without its user-info part, so that a password in it is never shown or dialled.
std::string withoutUserInfo(std::string_view endpoint);

// The endpoint list as diagnostics show it: each endpoint without its user-info part, comma-joined.
std::string endpointsForDisplay(const std::vector<std::string>& endpoints);

// The gRPC target for an endpoint ("dns:///host:port" or "unix:path"), or "" when the endpoint
// cannot be used (endpointProblem says why).
std::string grpcTarget(std::string_view endpoint);

// Where a usable endpoint leads: a unix socket, or a host and a port.
struct EndpointAddress {
  std::string socketPath;  // the socket's path for unix:// and unixs:// endpoints, else ""
  std::string host;        // otherwise the host name or address, without brackets
  std::string port;        // and the port's digits
};

// The address of a usable endpoint; an unusable one gives an empty address.
EndpointAddress endpointAddress(std::string_view endpoint);

// True when a gRPC target names this machine: a unix socket, localhost or a loopback address.
bool isLocalTarget(std::string_view target);

// True when the endpoint is reached over TLS: its scheme is https:// or unixs://, or it names no
// scheme and `tlsWithoutScheme` is set (TLS settings are given, as etcdctl decides it).
bool usesTls(std::string_view endpoint, bool tlsWithoutScheme);
