// Appends batches to one buffer file for ever, for the test that kills a
// writer half-way: buffer_writer <path> <first sequence number>.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cache/buffer_file.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1];
  int64_t seq = std::strtoll(argv[2], nullptr, 10);
  // Long tags, so that lines cross the write buffer's boundaries.
  const std::string tags = "device=" + std::string(300, 'x');
  for (;;) {
    std::vector<agent::cache::MetricValue> batch(100);
    for (auto& v : batch) {
      v.set_metric("buffer.writer");
      v.set_tags(tags);
      v.set_value(1.5);
      v.set_timestamp(seq++);
    }
    agent::cache::StoreThroughBuff(path, batch);
  }
}
