// serial-flags PORT: the flags a serial driver reports for PORT (TIOCGSERIAL),
// for the VM test to tell whether the driver kept boardctl's low-latency
// request. busybox has no setserial. Opened without waiting for a carrier
// and without becoming the controlling terminal; the line is not touched.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serial-flags PORT\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("nothing: %s cannot be opened (%s)\n", argv[1], std::strerror(errno));
    return 1;
  }
  serial_struct serial = {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    std::printf("nothing: TIOCGSERIAL fails (%s)\n", std::strerror(errno));
    return 1;
  }
  std::printf(
      "flags 0x%x, %s\n", static_cast<unsigned>(serial.flags),
      (serial.flags & ASYNC_LOW_LATENCY) != 0 ? "ASYNC_LOW_LATENCY set" : "no ASYNC_LOW_LATENCY");
  ::close(fd);
  return 0;
}
