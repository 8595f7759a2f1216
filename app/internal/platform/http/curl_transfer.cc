#include "app/internal/platform/http/curl_transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/internal/base/ascii.h"
#include "app/internal/base/callback_guard.h"
#include "app/internal/platform/http/content_decoder.h"
#include "app/internal/platform/http/curl_failure.h"

namespace vindle {
namespace {

// The most of a redirect's body read (and dropped) to keep the connection.
constexpr size_t kMaxRedirectBody = 64 * 1024;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// One request and its response on the wire: libcurl's callbacks feed it.
struct Transfer {
  enum class Mode {
    kHead,        // the head is not in yet
    kRedirect,    // a redirect: its body is read and dropped
    kHeaderOnly,  // body not wanted: read only as far as the gzip header
    kBody,        // the body goes to the sink
    kStopped,     // nothing more is read
  };

  // What a callback returns to end the transfer: never a count of bytes
  // taken, so libcurl ends it with a write error.
  static constexpr size_t kStop = CURL_WRITEFUNC_ERROR;

  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  const Deadline* deadline = nullptr;

  // Head of the response being received.
  bool head_done = false;
  long status = 0;
  bool have_type = false, have_encoding = false, have_location = false;
  std::string content_type, content_encoding, location;

  Mode mode = Mode::kHead;
  size_t redirect_body = 0;
  std::unique_ptr<ContentDecoder> decoder;
  bool handed_over = false;  // sink->OnHead was called
  bool sink_done = false;    // the sink wanted no more
  bool by_us = false;        // a callback ended the transfer on purpose
  // What our code threw inside a callback: the transfer was stopped, and
  // RunTransfer throws it again.
  CallbackGuard thrown;

  // The one failure a callback met. Before the response is handed over
  // (the gzip header read) it fails the request; after, it ends the body.
  Status failure;
  // `failure` is the content decoder's, met before the hand-over: it is
  // the cause alone, without `Get "<url>": `.
  bool bare = false;

  void ResetHead() {
    status = 0;
    have_type = have_encoding = have_location = false;
    content_type.clear();
    content_encoding.clear();
    location.clear();
  }

  ResponseHead Head() const { return {status, content_type, content_encoding}; }

  // The body is handed over once the gzip header, if any, has been read.
  bool HandedOver() const { return handed_over && decoder->HeaderRead(); }

  // Decides at the end of the final head what to do with the body. Returns
  // false to end the transfer now.
  bool DecideAtHead() {
    if (IsRedirect(status) && !location.empty()) {
      mode = Mode::kRedirect;
      return true;
    }
    Result<std::unique_ptr<ContentDecoder>> dec =
        ContentDecoder::ForEncoding(content_encoding);
    if (!dec.ok()) {
      failure = dec.error();
      bare = true;
      return false;
    }
    decoder = std::move(dec).value();
    handed_over = true;
    const bool wanted = sink->OnHead(Head());
    if (status == 204) {
      mode = Mode::kStopped;
      return false;
    }
    if (wanted) {
      mode = Mode::kBody;
    } else if (!decoder->HeaderRead()) {
      mode = Mode::kHeaderOnly;
    } else {
      mode = Mode::kStopped;
      return false;
    }
    return true;
  }

  void OnHeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
      ResetHead();
      return;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!have_type && EqualsIgnoreAsciiCase(name, "Content-Type")) {
      have_type = true;
      content_type = value;
    } else if (!have_encoding &&
               EqualsIgnoreAsciiCase(name, "Content-Encoding")) {
      have_encoding = true;
      content_encoding = value;
    } else if (!have_location && EqualsIgnoreAsciiCase(name, "Location")) {
      have_location = true;
      location = value;
    }
  }

  // One header line as libcurl hands it over; returns its length, or
  // kStop to end the transfer.
  size_t TakeHeader(std::string_view line) {
    const size_t len = line.size();
    if (head_done) return len;  // trailers
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {  // interim; the real one follows
        ResetHead();
        return len;
      }
      status = code;
      head_done = true;
      if (!DecideAtHead()) {
        by_us = true;
        return kStop;
      }
      return len;
    }
    OnHeaderLine(line);
    return len;
  }

  // Bytes of the body as libcurl hands them over; returns their length, or
  // kStop to end the transfer.
  size_t TakeData(std::string_view data) {
    if (!OnData(data)) {
      by_us = true;
      return kStop;
    }
    return data.size();
  }

  // Returns false to end the transfer.
  bool OnData(std::string_view data) {
    switch (mode) {
      case Mode::kRedirect:
        redirect_body += data.size();
        return redirect_body <= kMaxRedirectBody;
      case Mode::kHeaderOnly: {
        Status st = decoder->Write(data, [](std::string_view) { return true; });
        if (!st.ok()) {
          failure = st;
          bare = true;
          return false;
        }
        return !decoder->HeaderRead();
      }
      case Mode::kBody: {
        // One piece of at most 64 KiB at a time, the deadline looked at
        // before each: a small body may inflate without end.
        Status st = decoder->Write(data, [this](std::string_view piece) {
          if (deadline->Passed()) {
            failure = Deadline::Exceeded();
            return false;
          }
          sink_done = !sink->OnBody(piece);
          return !sink_done;
        });
        if (!st.ok()) {
          failure = st;
          bare = !decoder->HeaderRead();
        }
        return failure.ok() && !sink_done;
      }
      default:
        return false;
    }
  }
};

// libcurl's callbacks. Whatever our code throws in them (std::bad_alloc)
// stops the transfer with a write error and is thrown again by RunTransfer
// once curl_easy_perform has returned.

size_t HeaderCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  return t->thrown.Run(Transfer::kStop, [&] {
    return t->TakeHeader(std::string_view(data, size * n));
  });
}

size_t WriteCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  return t->thrown.Run(Transfer::kStop, [&] {
    return t->TakeData(std::string_view(data, size * n));
  });
}

// How close to the deadline a time-out of libcurl counts as the deadline's.
constexpr std::chrono::milliseconds kDeadlineSlack(50);

// libcurl's own timer is our deadline, but it keeps time in whole
// milliseconds on its own clock and may fire a moment before Passed()
// agrees. A time-out that close to the deadline is the deadline's: the rest
// of it is waited out, so that nobody hears of the deadline before it has
// passed. A time-out of the system (a connect that gets no answer) comes
// seconds before the deadline and stays what it is.
void WaitOutEarlyTimer(CURLcode rc, const Deadline& deadline) {
  if (rc != CURLE_OPERATION_TIMEDOUT || deadline.Passed() ||
      deadline.Remaining() >= kDeadlineSlack) {
    return;
  }
  deadline.clock().SleepUntil(deadline.at());
}

// What libcurl says about a transfer that failed.
CurlFailure FailureOf(CURL* c, CURLcode rc, const char* detail, const Url& url,
                      const Deadline& deadline, bool head_done) {
  CurlFailure f;
  f.code = rc;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
  f.detail = detail;
  f.scheme = url.scheme();
  f.host = url.host();
  f.port = url.port();
  f.deadline_passed = deadline.Passed();
  f.head_done = head_done;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
      port != 0) {
    f.peer = std::string(ip) + ":" + std::to_string(port);
  }
  ip = nullptr;
  port = 0;
  if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port) == CURLE_OK &&
      port != 0) {
    f.local = std::string(ip) + ":" + std::to_string(port);
    f.remote = f.peer;
  }
  return f;
}

}  // namespace

Result<TransferEnd> RunTransfer(void* curl, const Url& url, void* headers,
                                const Deadline& deadline, BodySink* sink,
                                char* error_buffer) {
  CURL* c = static_cast<CURL*>(curl);
  const std::string& shown = url.ForDisplay();
  const auto remaining = deadline.Remaining();
  if (remaining <= Clock::duration::zero()) {
    return GetFailure(shown, Deadline::Exceeded());
  }
  const long timeout_ms = static_cast<long>(
      std::ceil(std::chrono::duration<double, std::milli>(remaining).count()));

  Transfer t;
  t.curl = c;
  t.sink = sink;
  t.deadline = &deadline;
  curl_easy_setopt(c, CURLOPT_URL, url.ForRequest().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  error_buffer[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  t.thrown.RethrowIfCaught();

  // The transfer's one outcome: the failure a callback met, else
  // libcurl's own.
  bool cut_short = false;
  if (t.failure.ok() && rc != CURLE_OK &&
      !(rc == CURLE_WRITE_ERROR && t.by_us)) {
    WaitOutEarlyTimer(rc, deadline);
    const CurlFailure f =
        FailureOf(c, rc, error_buffer, url, deadline, t.head_done);
    t.failure = DescribeCurlFailure(f);
    cut_short = EndedEarly(f);
  }

  if (!t.head_done) return GetFailure(shown, t.failure.error());

  if (t.mode == Transfer::Mode::kRedirect) {
    // A failure while the redirect's body was dropped does not matter.
    return TransferEnd{t.location, {}};
  }

  // The final response.
  if (!t.handed_over) return t.failure.error();  // no content decoder
  if (!t.decoder->HeaderRead() && !t.decoder->Empty()) {
    // The body ended or failed inside the gzip header.
    if (t.failure.ok() || cut_short) return Error("unexpected EOF");
    if (t.bare) return t.failure.error();
    return GetFailure(shown, NotRetried(t.failure.error()));
  }
  Response r{t.Head(), {}, shown};
  if (t.mode == Transfer::Mode::kHeaderOnly) {
    if (!t.failure.ok() && !cut_short) {
      return GetFailure(shown, NotRetried(t.failure.error()));
    }
    return TransferEnd{std::nullopt, std::move(r)};
  }
  if (t.mode != Transfer::Mode::kBody)
    return TransferEnd{std::nullopt, std::move(r)};
  if (t.failure.ok() && !t.sink_done) {
    // libcurl saw the body end: it must not end inside compressed data.
    t.failure = t.decoder->Finish();
    cut_short = !t.failure.ok();
  }
  if (!t.failure.ok()) {
    r.body_end.way =
        cut_short ? BodyEnd::Way::kCutShort : BodyEnd::Way::kFailed;
    r.body_end.failure = t.failure;
  }
  return TransferEnd{std::nullopt, std::move(r)};
}

}  // namespace vindle
