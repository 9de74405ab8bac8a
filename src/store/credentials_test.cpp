/*
 * Checks how credentialsFromEnvironment settles the user, the password and the skip-verification
 * flag, using lookups backed by test data instead of the process environment. Both tests are
 * tables: each row's result or error text becomes one string to compare. No row gets as far as
 * reading a file.
 */
#include "credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "error.h"

namespace {

// The credentials for a set of variables, or the error text they end in. No files are named, so
// only the user settings are read.
std::string userOf(const std::map<std::string, std::string>& variables) {
  try {
    Credentials c = credentialsFromEnvironment([&](const char* name) -> const char* {
      auto it = variables.find(name);
      // An absent name gives nullptr and an empty entry gives "", so rows can tell unset from
      // empty.
      return it == variables.end() ? nullptr : it->second.c_str();
    });
    // "alice:" shows as "alice / ", distinct from "(none)"; a password kept without a user would
    // show as " / pw".
    return c.user.empty() && c.password.empty() ? "(none)" : c.user + " / " + c.password;
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

TEST(Credentials, UserAndPasswordComeFromTheUserOrThePasswordVariable) {
  const std::string noPassword =
      "ETCDCTL_USER names no password: write it as name:password or set ETCDCTL_PASSWORD";
  // "alice:p:w:" splits at index 5, leaving "p:w:", while "ops:team" stays whole because a
  // password variable is set. The certificate rows' paths need not exist: the missing partner is
  // refused first.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, "(none)"},
      {{{"ETCDCTL_USER", "alice:pw"}}, "alice / pw"},
      {{{"ETCDCTL_USER", "alice:p:w:"}}, "alice / p:w:"},
      {{{"ETCDCTL_USER", "ops:team"}, {"ETCDCTL_PASSWORD", "pw"}}, "ops:team / pw"},
      {{{"ETCDCTL_USER", "alice"}, {"ETCDCTL_PASSWORD", "pw"}}, "alice / pw"},
      {{{"ETCDCTL_USER", "alice:"}}, "alice / "},
      {{{"ETCDCTL_USER", ""}, {"ETCDCTL_PASSWORD", "pw"}}, "(none)"},
      {{{"ETCDCTL_PASSWORD", "pw"}}, "(none)"},
      {{{"ETCDCTL_USER", "alice"}}, noPassword},
      {{{"ETCDCTL_USER", "alice"}, {"ETCDCTL_PASSWORD", ""}}, noPassword},
      {{{"ETCDCTL_CERT", "/c.pem"}}, "ETCDCTL_CERT is set but ETCDCTL_KEY is not: a client certificate needs both"},
      {{{"ETCDCTL_KEY", "/k.pem"}, {"ETCDCTL_CERT", ""}},
       "ETCDCTL_KEY is set but ETCDCTL_CERT is not: a client certificate needs both"},
  };
  for (const auto& [variables, expected] : cases) EXPECT_EQ(userOf(variables), expected);
}

TEST(Credentials, SkippingVerificationTakesGoBooleanWords) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "false"}, {"", "false"}, {"true", "true"}, {"1", "true"}, {"TRUE", "true"}, {"false", "false"},
      {"F", "false"}, {"yes", "ETCDCTL_INSECURE_SKIP_TLS_VERIFY: invalid boolean value \"yes\""},
  };
  for (const auto& [value, expected] : cases) {
    std::string got;
    try {
      // Other variables stay unset, so only the boolean word decides the outcome; "yes" throws and
      // its text lands in `got`.
      got = credentialsFromEnvironment([&](const char* name) -> const char* {
              return std::string(name) == "ETCDCTL_INSECURE_SKIP_TLS_VERIFY" ? value : nullptr;
            }).skipVerify
                ? "true"
                : "false";
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(expected, got) << (value ? value : "(unset)");
  }
}
