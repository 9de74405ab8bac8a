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

// The gRPC target for an endpoint ("dns:///host:port" or "unix:path"), or "" when the endpoint
// cannot be parsed. Accepted: host:port and [v6]:port, either after http:// or https://, and
// unix://path or unixs://path.
std::string grpcTarget(std::string_view endpoint);

// True when a gRPC target names this machine: a unix socket, localhost or a loopback address.
bool isLocalTarget(std::string_view target);

// True when the endpoint is reached over TLS: its scheme is https:// or unixs://, or it names no
// scheme and `tlsWithoutScheme` is set (TLS settings are given, as etcdctl decides it).
bool usesTls(std::string_view endpoint, bool tlsWithoutScheme);
