/*
 * Binds Config from an environment block: each name is found by scanning for its first entry, and
 * each absent required name adds a clause to one failure text, in field order. The optional ID
 * list is split at every comma. ParseEnv passes the process environ to ParseEnvFrom.
 */
#include "app/internal/entities/config.h"

#include <string_view>

extern char** environ;

namespace vindle {
namespace {

// The value of the first entry named `name`, or nullopt when there is none.
std::optional<std::string_view> Lookup(const char* const* envp,
                                       std::string_view name) {
  // A null block is searched as an empty one, so every required name is then reported.
  if (envp == nullptr) return std::nullopt;
  for (const char* const* p = envp; *p != nullptr; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return std::nullopt;
}

// Keeps empty items: n commas give n+1 items, so ",x," gives "", "x", "".
std::vector<std::string> SplitComma(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    size_t comma = value.find(',');
    items.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

Config NewConfig() { return Config{}; }

Status Config::ParseEnv() { return ParseEnvFrom(environ); }

Status Config::ParseEnvFrom(const char* const* envp) {
  std::string failures;
  auto required = [&](const char* name, std::string& field) {
    std::optional<std::string_view> v = Lookup(envp, name);
    if (!v) {
      failures += " required environment variable \"";
      failures += name;
      failures += "\" is not set;";
      return;
    }
    if (!v->empty()) field.assign(*v);
  };
  required("BRIDGE_WS_DOMAIN", bridge_domain_name);
  required("BRIDGE_ORVEL_API", orvel_api);
  required("BRIDGE_ORVEL_API_KEY", orvel_api_key);

  std::optional<std::string_view> ids = Lookup(envp, "BRIDGE_CLUSTER_ID");
  if (ids && !ids->empty()) orvel_cluster_ids = SplitComma(*ids);

  if (failures.empty()) return Status();
  // Each clause starts with a space and ends with ";", so once the last ";" is dropped, "env:"
  // joins them as "env: required ... is not set".
  failures.pop_back();  // the last ";"
  return Error::Wrap("parse failed: ", Error("env:" + failures));
}

}  // namespace vindle
