// Fuzzes the environment binder on environment blocks built from the input
// (entries separated by NUL bytes), with a simple model as the oracle:
//   - the first entry named exactly NAME (before its first "=") binds it;
//   - each absent required variable is named in the error, in field order;
//   - an entry without "=" names nothing;
//   - BRIDGE_CLUSTER_ID absent or empty gives no list, else its value split
//     at every "," (empty items and blanks kept).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/entities/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> Model(const std::vector<std::string>& env,
                                 std::string_view name) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name)
      return e.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Short names are likely to collide with the real ones: "\x01" stands for
  // "BRIDGE_" so the fuzzer need not guess the prefix.
  std::string raw;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01)
      raw += "BRIDGE_";
    else
      raw.push_back(static_cast<char>(data[i]));
  }
  std::vector<std::string> env;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\0') {
      env.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  vindle::Config cfg = vindle::NewConfig();
  vindle::Status err = cfg.ParseEnvFrom(envp.data());

  std::string want;
  const char* names[] = {"BRIDGE_WS_DOMAIN", "BRIDGE_ORVEL_API",
                         "BRIDGE_ORVEL_API_KEY"};
  const std::string* fields[] = {&cfg.bridge_domain_name, &cfg.orvel_api,
                                 &cfg.orvel_api_key};
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> v = Model(env, names[i]);
    if (!v) {
      want += want.empty() ? "parse failed: env:" : ";";
      want += std::string(" required environment variable \"") + names[i] +
              "\" is not set";
      Check(fields[i]->empty());
    } else {
      Check(*fields[i] == *v);
    }
  }
  Check(err.ok() ? want.empty() : err.error().text() == want);

  std::optional<std::string> ids = Model(env, "BRIDGE_CLUSTER_ID");
  if (!ids || ids->empty()) {
    Check(!cfg.orvel_cluster_ids);
  } else {
    // Split at every ",": empty items and blanks stay.
    std::vector<std::string> want_ids(1);
    for (char c : *ids) {
      if (c == ',')
        want_ids.emplace_back();
      else
        want_ids.back().push_back(c);
    }
    Check(cfg.orvel_cluster_ids && *cfg.orvel_cluster_ids == want_ids);
  }
  return 0;
}
