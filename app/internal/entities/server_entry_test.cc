/*
 * Checks that SplitServerEntry accepts exactly the entries with one colon and no line break, empty
 * parts included. It also checks that every accepted entry is rebuilt byte for byte by
 * MakeServerEntry, with a matching ServerEntrySize.
 */
#include "app/internal/entities/server_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace vindle {
namespace {

TEST(ServerEntryTest, SplitsOnlyWhatItCanPrintAndSplitBack) {
  struct Case {
    std::string entry;
    bool valid;
    std::string host, cluster_id;
  };
  for (const Case& c : {
           Case{"x.example:a", true, "x.example", "a"},
           Case{":a", true, "", "a"},
           Case{"x:", true, "x", ""},
           Case{":", true, "", ""},
           Case{"x", false, "", ""},
           Case{"", false, "", ""},
           Case{"h:1:a", false, "", ""},
           Case{"x:a\r", false, "", ""},
           Case{"x\n:a", false, "", ""},
       }) {
    SCOPED_TRACE(c.entry);
    const auto parts = SplitServerEntry(c.entry);
    ASSERT_EQ(parts.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->cluster_id, c.cluster_id);
    EXPECT_EQ(MakeServerEntry(parts->host, parts->cluster_id), c.entry);
    EXPECT_EQ(ServerEntrySize(parts->host, parts->cluster_id), c.entry.size());
  }
}

}  // namespace
}  // namespace vindle
