// The environment the tool runs with: its own variables and nothing else.
//
// What the tool does depends on its four settings (BRIDGE_WS_DOMAIN,
// BRIDGE_ORVEL_API, BRIDGE_ORVEL_API_KEY, BRIDGE_CLUSTER_ID), on TZ (the
// zone of the log lines' time) and on two variables that are the platform's
// own way of naming the system's trust store, SSL_CERT_FILE and SSL_CERT_DIR
// (platform/http/http_client.h). Every other variable is taken out of the
// process's environment before any library the tool links has initialised:
// main.cc runs KeepOwnVariables from the executable's preinit array, which
// the dynamic loader calls before the initialisers of every shared library
// (and a static link's start code before its constructors). So none of the
// variables below reaches the code that would read it, neither at start-up
// nor later, and a variable a library adds in a later version is covered as
// well. One list of kept names, here, rather than one list per adapter of
// what its library reads: the libraries read more than their adapters know
// (libcurl's dependencies initialise themselves before main), and what is
// kept is the short, stable list.
//
// What the linked libraries read, found in their documentation and by
// tracing getenv and secure_getenv over a whole run (strings(1) on each
// library for what a run does not reach), all of it removed:
//
//   libcurl     SSLKEYLOGFILE (would write the TLS secrets of the request),
//               http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY,
//               no_proxy, NO_PROXY (the handle's empty CURLOPT_PROXY already
//               ignores these), CURL_SSL_BACKEND, HOME, CURL_HOME, NETRC,
//               LOGNAME (netrc and NTLM helpers the tool never enables)
//   OpenSSL     OPENSSL_CONF, OPENSSL_CONF_INCLUDE (the configuration file
//               libcurl's initialisation loads: protocols, ciphers,
//               providers), OPENSSL_MODULES, OPENSSL_ENGINES,
//               OPENSSL_ia32cap / OPENSSL_armcap (read by libcrypto's
//               start-up code), CTLOG_FILE, RANDFILE, HOME
//   c-ares      LOCALDOMAIN, RES_OPTIONS (override resolv.conf's search and
//               options), HOSTALIASES (renames single-label hosts),
//               CARES_HOSTS (another hosts file; also off in the adapter)
//   glibc       LOCALDOMAIN, RES_OPTIONS, HOSTALIASES, RESOLV_HOST_CONF,
//               RESOLV_MULTI, RESOLV_REORDER, RESOLV_ADD_TRIM_DOMAINS,
//               RESOLV_OVERRIDE_TRIM_DOMAINS (libcurl's lookup of the
//               directory's host), TZDIR (where TZ's zone names are looked
//               up: the system's default, /usr/share/zoneinfo, stays),
//               LANG, LANGUAGE, LC_*, LOCPATH, NLSPATH, GCONV_PATH,
//               OUTPUT_CHARSET (locale and character sets; the tool never
//               calls setlocale), TMPDIR, POSIXLY_CORRECT, DATEMSK,
//               MSGVERB, SEV_LEVEL, LIBC_FATAL_STDERR_
//   loaded by libcurl's dependencies and initialised before main:
//               GNUTLS_DEBUG_LEVEL (debug lines on standard error),
//               GNUTLS_SYSTEM_PRIORITY_FILE,
//               GNUTLS_SYSTEM_PRIORITY_FAIL_ON_INVALID,
//               GNUTLS_NO_IMPLICIT_INIT, GNUTLS_NO_EXPLICIT_INIT,
//               GNUTLS_CPUID_OVERRIDE (GnuTLS, through librtmp);
//               NETTLE_FAT_VERBOSE (lines on standard error),
//               NETTLE_FAT_OVERRIDE (Nettle); P11_KIT_DEBUG (lines on
//               standard error), P11_KIT_STRICT, P11_KIT_NO_USER_CONFIG
//               (p11-kit); KRB5_CONFIG, KRB5_TRACE, KRB5_KTNAME, SASL_PATH,
//               SASL_CONF_PATH, SSH_AUTH_SOCK, COMERR_DEBUG (Kerberos, SASL,
//               libssh2, com_err: loaded, never used)
//   zlib, RE2, libstdc++, libidn2, libpsl, nghttp2: nothing
//
// Beyond reach: the dynamic loader reads its own variables before any code
// of the tool runs: every LD_ variable (LD_PRELOAD, LD_LIBRARY_PATH,
// LD_AUDIT, LD_DEBUG, LD_BIND_NOW, ...), GLIBC_TUNABLES and the malloc
// settings it takes as tunables (MALLOC_ARENA_MAX, MALLOC_ARENA_TEST,
// MALLOC_CHECK_, MALLOC_MMAP_MAX_, MALLOC_MMAP_THRESHOLD_, MALLOC_PERTURB_,
// MALLOC_TOP_PAD_, MALLOC_TRIM_THRESHOLD_). They stay in force for the
// whole run (LD_LIBRARY_PATH for the name-service modules glibc loads later
// too); removing them from the environment changes nothing.

#ifndef VINDLE_CMD_VINDLE_ENVIRONMENT_H_
#define VINDLE_CMD_VINDLE_ENVIRONMENT_H_

namespace vindle {

// The names of the variables the tool keeps, a null pointer after the last.
extern const char* const kOwnVariables[];

// Filters `env`, an environment block (entries "name=value", a null pointer
// after the last), in place: keeps every entry whose name (the text before
// its first "=") is one of kOwnVariables, compared exactly, in their order
// and with repeats (the first of a name still counts); drops every other
// entry, and every entry that holds no "=". Calls no library function and
// allocates nothing, so it may run before the C library has initialised.
void KeepOwnVariables(char** env);

}  // namespace vindle

#endif  // VINDLE_CMD_VINDLE_ENVIRONMENT_H_
