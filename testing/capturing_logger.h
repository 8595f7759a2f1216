// A Logger for tests that keeps what it writes.

#ifndef VINDLE_TESTING_CAPTURING_LOGGER_H_
#define VINDLE_TESTING_CAPTURING_LOGGER_H_

#include <ctime>
#include <string>
#include <vector>

#include "app/internal/logline/logline.h"

namespace vindle::test {

// A logger that keeps its lines, with the time field blanked.
class CapturingLogger {
 public:
  CapturingLogger()
      : logger_(
            -1, [] { return std::time_t{0}; },
            [this](int, const char* data, size_t size) -> long {
              written_.append(data, size);
              return static_cast<long>(size);
            }) {}

  Logger& logger() { return logger_; }

  // Everything written, the time fields as the clock gave them (0).
  const std::string& written() const { return written_; }

  // The lines written, each with its time field's value as "T".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < written_.size()) {
      size_t end = written_.find('\n', start);
      std::string line = written_.substr(start, end - start);
      const std::string key = R"("time":")";
      size_t at = line.find(key);
      if (at != std::string::npos) {
        const size_t from = at + key.size();
        line = line.substr(0, from) + "T" + line.substr(line.find('"', from));
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::string written_;
  Logger logger_;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_CAPTURING_LOGGER_H_
