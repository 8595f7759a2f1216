#include "app/cmd/vindle/environment.h"

namespace vindle {

const char* const kOwnVariables[] = {
    "BRIDGE_WS_DOMAIN",
    "BRIDGE_ORVEL_API",
    "BRIDGE_ORVEL_API_KEY",
    "BRIDGE_CLUSTER_ID",
    "TZ",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    nullptr,
};

namespace {

// Whether `entry` reads "<name>=...". Plain loops: no library function
// is called before the C library has initialised.
__attribute__((no_sanitize("address", "undefined", "thread"))) bool Names(
    const char* entry, const char* name) {
  while (*name != '\0' && *entry == *name) {
    ++entry;
    ++name;
  }
  return *name == '\0' && *entry == '=';
}

}  // namespace

__attribute__((no_sanitize("address", "undefined", "thread"))) void
KeepOwnVariables(char** env) {
  if (env == nullptr) return;
  char** kept = env;
  for (char** entry = env; *entry != nullptr; ++entry) {
    for (const char* const* name = kOwnVariables; *name != nullptr; ++name) {
      if (Names(*entry, *name)) {
        *kept++ = *entry;
        break;
      }
    }
  }
  *kept = nullptr;
}

}  // namespace vindle
