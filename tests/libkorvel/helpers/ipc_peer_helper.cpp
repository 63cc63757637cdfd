// A stand-in peer process for the tests: connects to the Unix socket named by its first
// argument (when given) and waits until that socket, or its standard input, reaches its end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  int fd = 0;
  if (argc > 1) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  }
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}
