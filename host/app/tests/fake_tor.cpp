// Stands in for the Tor program in tests. It follows the plan in the file
// named by FAKE_TOR_PLAN, one step per line:
//   out TEXT     TEXT and a line end on standard output
//   err TEXT     the same on standard error
//   outpart TEXT TEXT without a line end on standard output (a write of its own)
//   errpart TEXT the same on standard error
//   outhex HEX   raw bytes (hex digits) and a line end on standard output
//   hang         wait until killed
//   exit N       end with status N
// A start of its own may follow a plan of its own: the n-th start (counted
// in the file FAKE_TOR_PLAN.count) follows FAKE_TOR_PLAN.n when that exists.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

static void put(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::_Exit(1);
    off += static_cast<std::size_t>(n);
  }
}

int main() {
  const char* plan = std::getenv("FAKE_TOR_PLAN");
  if (!plan) return 0;
  std::string path = plan;
  {
    const std::string count_file = path + ".count";
    long n = 0;
    std::ifstream(count_file) >> n;
    ++n;
    std::ofstream(count_file, std::ios::trunc) << n << "\n";
    const std::string own = path + "." + std::to_string(n);
    if (std::ifstream(own)) path = own;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string op = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "out") put(1, arg + "\n");
    else if (op == "err") put(2, arg + "\n");
    else if (op == "outpart") put(1, arg);
    else if (op == "errpart") put(2, arg);
    else if (op == "outhex") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < arg.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
      put(1, bytes + "\n");
    } else if (op == "hang") {
      for (;;) ::pause();
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
