// The tool's settings, bound from four environment variables.
//
//   BRIDGE_WS_DOMAIN      -> bridge_domain_name  (required)
//   BRIDGE_ORVEL_API      -> orvel_api           (required)
//   BRIDGE_ORVEL_API_KEY  -> orvel_api_key       (required)
//   BRIDGE_CLUSTER_ID     -> orvel_cluster_ids   (optional, split at ",")
//
// "Required" means present; a present variable with the empty value leaves
// its field empty and is no failure. Values are taken as bytes, unchanged.
// There are no defaults, no files and no command-line options.

#ifndef VINDLE_ENTITIES_CONFIG_H_
#define VINDLE_ENTITIES_CONFIG_H_

#include <optional>
#include <string>
#include <vector>

#include "app/internal/base/error.h"

namespace vindle {

struct Config {
  std::string bridge_domain_name;
  std::string orvel_api;
  std::string orvel_api_key;
  // No list, or a list of one or more IDs (empty IDs included).
  std::optional<std::vector<std::string>> orvel_cluster_ids;

  // Binds the fields from the process environment (read once, directly from
  // environ). Every absent required variable is reported, in field order, in
  // one error:
  //   parse failed: env: required environment variable "BRIDGE_WS_DOMAIN" is
  //   not set; required environment variable "BRIDGE_ORVEL_API" is not set
  // The returned error wraps the collected "env: ..." error.
  Status ParseEnv();

  // As ParseEnv, from a NULL-terminated environment block such as environ.
  // Each entry splits at its first "="; the first entry of a name wins; names
  // are compared exactly; an entry without "=" names nothing and is skipped.
  Status ParseEnvFrom(const char* const* envp);
};

// A new Config: empty texts, no list.
Config NewConfig();

}  // namespace vindle

#endif  // VINDLE_ENTITIES_CONFIG_H_
