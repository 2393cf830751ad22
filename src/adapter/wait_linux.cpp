// Linux has no event objects: the shutdown event is an eventfd, whose
// counter reads back to zero in one read (our auto-reset), and the wait is a
// poll on it and on the stand-in's descriptor.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "adapter/platform.hpp"

namespace corvessa {
namespace {

int descriptor(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

Result<ShutdownEvent> ShutdownEvent::create() {
  // Non-blocking, so that consuming the signal can never hang; close-on-exec,
  // so that the ip children we start never hold it.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  return ShutdownEvent(fd);
}

ShutdownEvent::ShutdownEvent(ShutdownEvent&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

ShutdownEvent::~ShutdownEvent() {
  if (native_ >= 0) ::close(descriptor(native_));
}

Status ShutdownEvent::signal() {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(descriptor(native_), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return {};
    if (errno == EINTR) continue;
    // EAGAIN means the counter is already near its limit: long signalled.
    if (errno == EAGAIN) return {};
    return fail(std::strerror(errno));
  }
}

Result<Wake> wait_for_packets(WintunEvent read_event, const ShutdownEvent& shutdown) {
  pollfd fds[2] = {{wintun_event_descriptor(read_event), POLLIN, 0},
                   {descriptor(shutdown.native()), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::strerror(errno));
    if ((fds[0].revents & POLLNVAL) != 0) return fail(std::strerror(EBADF));
    // An error or hang-up on the packet side is for the receive call to
    // report, so it counts as a wake for packets.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return Wake::packets;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Resets the event; a concurrent signal that lands after this read
      // stays pending for the next wait, as with an auto-reset event.
      if (::read(fds[1].fd, &count, sizeof count) < 0 && errno != EAGAIN) return fail(std::strerror(errno));
      return Wake::shutdown;
    }
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return fail(std::strerror(EBADF));
  }
}

}  // namespace corvessa
