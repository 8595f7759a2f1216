/*
 * Tests the decoders through ForEncoding only, using zlib itself to build gzip, raw DEFLATE and
 * zlib-wrapped inputs. Decode drives a decoder the way a client would: it feeds slices of a body,
 * then calls Finish, and records the output, the first failure and whether the gzip header was
 * read. Each table case runs with several slice sizes, so a result must not depend on where the
 * body is split.
 */
#include "app/internal/platform/http/content_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vindle {
namespace {

std::string Compress(const std::string& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8,
               Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack leaves room for the whole output, so a single deflate call with
  // Z_FINISH completes the stream.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
// 16 + 15 asks zlib for a gzip wrapper and -15 for raw DEFLATE; a plain 15, used in a case below,
// gives the zlib wrapper.
std::string Gzip(const std::string& in) { return Compress(in, 16 + 15); }
std::string RawDeflate(const std::string& in) { return Compress(in, -15); }

struct Decoded {
  std::string out;
  Status failure;  // from Write or Finish
  bool header_read = false;
};

// Feeds `body` in pieces of `step` bytes.
Decoded Decode(const std::string& encoding, const std::string& body,
               size_t step = 7) {
  Decoded d;
  auto dec = ContentDecoder::ForEncoding(encoding);
  if (!dec.ok()) {
    d.failure = dec.error();
    return d;
  }
  auto sink = [&](std::string_view s) {
    d.out.append(s);
    return true;
  };
  // Writing stops at the first failure, and Finish runs only when every Write succeeded, so
  // failure holds the first one that happened.
  for (size_t i = 0; i < body.size() && d.failure.ok(); i += step) {
    d.failure =
        dec.value()->Write(std::string_view(body).substr(i, step), sink);
  }
  // Read before Finish, as a client would check it while the body is still arriving.
  d.header_read = dec.value()->HeaderRead();
  if (d.failure.ok()) d.failure = dec.value()->Finish();
  return d;
}

TEST(ContentDecoderTest, Decodes) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",";
  const std::string gz = Gzip(big);
  struct Case {
    const char* name;
    std::string encoding, body, out, failure;
  };
  const Case cases[] = {
      {"identity", "", "plain", "plain", ""},
      {"gzip", "gzip", gz, big, ""},
      {"gzip, cased and padded", " GZIP\t", Gzip("x"), "x", ""},
      {"two gzip members", "gzip", Gzip("ab") + Gzip("cd"), "abcd", ""},
      {"raw deflate", "deflate", RawDeflate(big), big, ""},
      {"raw deflate, trailing bytes ignored", "deflate",
       RawDeflate("x") + "junk", "x", ""},
      {"empty gzip body", "gzip", "", "", ""},
      {"br", "br", "x", "", "no decoder found for content encoding \"br\""},
      {"zlib wrapper is not raw deflate", "deflate", Compress("x", 15), "",
       "flate: corrupt input"},
      {"not gzip", "gzip", "{\"clusters\":[]}", "", "gzip: invalid header"},
      {"bad gzip method", "gzip",
       std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10), "",
       "gzip: invalid header"},
      {"gzip cut in the data", "gzip", gz.substr(0, gz.size() / 2), "*",
       "unexpected EOF"},
      {"gzip cut in the header", "gzip", gz.substr(0, 5), "", "unexpected EOF"},
      {"gzip bad checksum", "gzip",
       Gzip("abc").substr(0, Gzip("abc").size() - 8) + std::string(8, '\0'),
       "abc", "gzip: invalid checksum"},
      {"gzip then junk", "gzip", Gzip("ab") + "junkjunkjunk", "ab",
       "gzip: invalid header"},
      {"deflate cut", "deflate", RawDeflate(big).substr(0, 100), "*",
       "unexpected EOF"},
      {"empty deflate body", "deflate", "", "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case with one byte at a time, with seven-byte pieces, and with 1 MiB pieces.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      Decoded d = Decode(c.encoding, c.body, step);
      EXPECT_EQ(d.failure.ok() ? "" : d.failure.error().text(), c.failure)
          << step;
      // An expected output of "*" leaves the output unchecked, for cut bodies whose partial output
      // depends on where decoding stopped.
      if (c.out != "*") {
        EXPECT_EQ(d.out, c.out) << step;
      }
    }
  }
}

TEST(ContentDecoderTest, TellsWhenTheGzipHeaderIsIn) {
  const std::string gz = Gzip("hello");
  // zlib's gzip header with no optional fields is ten bytes long, so nine bytes leave it
  // unfinished.
  EXPECT_FALSE(Decode("gzip", gz.substr(0, 9)).header_read);
  EXPECT_TRUE(Decode("gzip", gz.substr(0, 10)).header_read);
  EXPECT_TRUE(Decode("deflate", "").header_read);
  EXPECT_TRUE(Decode("", "").header_read);
}

TEST(ContentDecoderTest, StopsWhenTheSinkHasEnough) {
  std::string big(1 << 20, 'a');
  auto dec = ContentDecoder::ForEncoding("gzip").value();
  size_t calls = 0;
  // 1 MiB of one byte decodes into more than one 64 KiB buffer, so a second sink call would show
  // that Write carried on after the sink said no.
  Status st = dec->Write(Gzip(big), [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(!st.ok());
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace vindle
