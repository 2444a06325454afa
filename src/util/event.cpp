/*
 * Keeps one eventfd counter: Notify adds 1 to it, and a single Drain takes it back to 0.
 */
#include "util/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pageloom::util {

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Event::Notify() const {
  const uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Event::Drain() const {
  uint64_t n;
  (void)!::read(fd_.get(), &n, sizeof n);
}

}  // namespace pageloom::util
