// The tool's HTTP client (CurlHttpClient, http_client.h) behind the
// HttpClient interface, for the wiring in main, which needs nothing else of
// it.

#ifndef VINDLE_PLATFORM_HTTP_HTTP_CLIENT_FACTORY_H_
#define VINDLE_PLATFORM_HTTP_HTTP_CLIENT_FACTORY_H_

namespace vindle {

class HttpClientFactory;  // http.h

// The factory of CurlHttpClient. Lives for the whole process.
HttpClientFactory& CurlHttpClients();

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_HTTP_CLIENT_FACTORY_H_
