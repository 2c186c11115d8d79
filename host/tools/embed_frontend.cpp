// zelvor-embed-frontend <dist-dir> <out-dir>: writes the embedded file table
// of the built front-end as generated sources (see embed.hpp).
#include <zelvor/tools/embed.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist-dir> <out-dir>\n", argv[0]);
    return 2;
  }
  try {
    auto table = zelvor::tools::prepare_table(argv[1]);
    zelvor::tools::write_sources(table, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvor-embed-frontend: %s\n", e.what());
    return 1;
  }
  return 0;
}
