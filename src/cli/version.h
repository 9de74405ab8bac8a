#pragma once

#include <string>

// The build's version as -version prints it: the project's version, and the git commit it was
// built from when built from a checkout ("0.1.0 (commit 27be12f3a1b2)").
std::string buildVersion();
