#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "credentials_tls.h"

// The longest a check of one endpoint takes: name lookup, connection and TLS handshake together.
constexpr std::chrono::milliseconds kConnectionCheckTime{1000};

// Why a connection to the usable `endpoint` (endpointProblem gives "" for it) cannot be made now,
// found by making one within kConnectionCheckTime, as the store client would: the name lookup, the
// TCP or unix socket connection and, when `tls` is set, the TLS handshake with `credentials`
// (checkTls). On a plain endpoint it tells whether the server wants TLS. "" when nothing fails.
std::string connectionProblem(std::string_view endpoint, bool tls, const Credentials& credentials);

// connectionProblem of each of `endpoints`, in their order. The checks run side by side, one
// thread each, so that all are done within about kConnectionCheckTime however many there are.
std::vector<std::string> connectionProblems(const std::vector<std::string>& endpoints, bool tls,
                                            const Credentials& credentials);
