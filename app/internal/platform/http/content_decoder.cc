/*
 * Picks a decoder from the Content-Encoding value and implements two kinds behind the interface: a
 * pass-through one, and a zlib-backed one for gzip and raw DEFLATE. Callers feed body bytes to
 * Write, which pushes decoded output to the sink, then call Finish once the body has ended. The
 * zlib decoder keeps its first failure in failed_ and returns it from every later Write and
 * Finish. It also watches the current gzip member's header, so a failure can be told apart as a
 * header, checksum or data error.
 */
#include "app/internal/platform/http/content_decoder.h"

#include <zlib.h>

#include <cstring>
#include <string>

#include "app/internal/base/ascii.h"
#include "app/internal/base/quote.h"

namespace vindle {
namespace {

// Size of the output buffer given to each inflate call, so one sink call never receives more than
// 64 KiB.
constexpr size_t kOutSize = 64 * 1024;

Error UnexpectedEof() { return Error("unexpected EOF"); }

class IdentityDecoder : public ContentDecoder {
 public:
  Status Write(std::string_view in, const Sink& sink) override {
    // Stays true only while every slice so far has been empty; empty slices are not passed to the
    // sink either.
    empty_ = empty_ && in.empty();
    if (!in.empty()) sink(in);
    return Status();
  }
  bool HeaderRead() const override { return true; }
  bool Empty() const override { return empty_; }
  Status Finish() override { return Status(); }

 private:
  bool empty_ = true;
};

// gzip (RFC 1952) or raw DEFLATE (RFC 1951) through zlib.
class ZlibDecoder : public ContentDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip), out_(new char[kOutSize]) {
    std::memset(&z_, 0, sizeof z_);
    // A window of 16 + MAX_WBITS makes zlib expect a gzip wrapper, and a negative one expects raw
    // DEFLATE with no wrapper; Write reports any init failure as out of memory.
    ok_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : -MAX_WBITS) == Z_OK;
    WatchHeader();
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&z_);
  }

  Status Write(std::string_view in, const Sink& sink) override {
    if (!failed_.ok()) return failed_;
    if (!ok_) return failed_ = Error("flate: out of memory");
    if (!in.empty()) empty_ = false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) break;
        // Raw DEFLATE data ends with its final block: whatever follows is
        // not looked at. A gzip body may hold a further member.
        if (!gzip_) break;
        // The next gzip member starts here. The reset keeps the input pointers, and WatchHeader
        // re-arms header_ so that DataError judges the new member's header; junk after a member
        // therefore fails as an invalid header.
        inflateReset(&z_);
        WatchHeader();
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.get());
      z_.avail_out = kOutSize;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = kOutSize - z_.avail_out;
      // zlib sets done to 1 once a gzip header is complete; this flag then stays set across later
      // members.
      if (gzip_ && header_.done == 1) first_header_read_ = true;
      // What was decoded before a failure still goes out.
      if (produced > 0 && !sink(std::string_view(out_.get(), produced))) {
        // The sink wants no more, so Write returns without failure and the rest of this call's
        // input is not decoded.
        return Status();
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return failed_ = DataError();
      } else if (rc == Z_MEM_ERROR) {
        return failed_ = Error("flate: out of memory");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return failed_ = Error("flate: corrupt input");
      }
      // After a stream end, go back to the top of the loop to look for leftover input that may
      // start another member.
      if (ended_) continue;
      // Done when all input is taken and zlib holds no more output.
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
      // Z_BUF_ERROR means inflate could make no progress, so wait for more input.
      if (rc == Z_BUF_ERROR) break;
    }
    return Status();
  }

  bool HeaderRead() const override { return !gzip_ || first_header_read_; }
  bool Empty() const override { return empty_; }

  Status Finish() override {
    if (!failed_.ok()) return failed_;
    if (ended_) return Status();
    // A raw DEFLATE body with no bytes still fails with unexpected EOF, because it never reached a
    // final block.
    if (gzip_ && empty_) return Status();  // an empty body passes
    return UnexpectedEof();
  }

 private:
  void WatchHeader() {
    if (!gzip_ || !ok_) return;
    std::memset(&header_, 0, sizeof header_);
    inflateGetHeader(&z_, &header_);
  }

  Error DataError() const {
    // The data error came while the member's header was still being read.
    if (gzip_ && header_.done != 1) return Error("gzip: invalid header");
    const char* msg = z_.msg != nullptr ? z_.msg : "";
    if (gzip_ && (std::strcmp(msg, "incorrect data check") == 0 ||
                  std::strcmp(msg, "incorrect length check") == 0)) {
      return Error("gzip: invalid checksum");
    }
    return Error("flate: corrupt input");
  }

  const bool gzip_;
  std::unique_ptr<char[]> out_;
  z_stream z_;
  gz_header header_;
  bool ok_ = false;
  bool empty_ = true;
  bool ended_ = false;
  bool first_header_read_ = false;
  Status failed_;
};

}  // namespace

Result<std::unique_ptr<ContentDecoder>> ContentDecoder::ForEncoding(
    std::string_view content_encoding) {
  // Example: " GZIP\t" becomes "gzip". A refusal quotes the value as it was received, untrimmed.
  const std::string enc = AsciiLower(TrimBlanks(content_encoding));
  if (enc.empty()) return std::unique_ptr<ContentDecoder>(new IdentityDecoder);
  if (enc == "gzip")
    return std::unique_ptr<ContentDecoder>(new ZlibDecoder(true));
  if (enc == "deflate") {
    return std::unique_ptr<ContentDecoder>(new ZlibDecoder(false));
  }
  return Error("no decoder found for content encoding " +
               Quote(content_encoding));
}

}  // namespace vindle
