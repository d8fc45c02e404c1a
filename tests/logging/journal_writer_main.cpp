// A second process writing a journal: records COUNT records named
// "wWRITER_SEQ" into PATH and prints each sequence number once Record has
// acknowledged it. Usage: journal_writer PATH WRITER COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/journal.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: journal_writer PATH WRITER COUNT\n");
    return 2;
  }
  tavro::logging::DiagnosticStore store(argv[1], 64 << 20);
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    tavro::logging::Record r;
    r.Level = "info";
    r.Cat = "app";
    r.Event = "w" + std::string(argv[2]) + "_" + std::to_string(i);
    if (tavro::base::Error err = store.Record(r)) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      continue;
    }
    std::printf("%d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
