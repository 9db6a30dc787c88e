/*
 * Reports the recorder's state to the service manager: the constructor fixes the watchdog period,
 * Ready starts the ping clock and Alive keeps it running. Notification results are discarded, so a
 * failed one never ends a recording.
 */
#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace mmfwrite {

ServiceNotify::ServiceNotify() {
  std::uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, is this
  // process).
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(static_cast<std::int64_t>(usec));
  }
}

void ServiceNotify::Ready(const std::string& segment) {
  const std::string state = "READY=1\nSTATUS=recording into " + segment;
  (void)sd_notify(0, state.c_str());
  lastPing_ = Clock::now();
  if (watchdog_.count() > 0) (void)sd_notify(0, "WATCHDOG=1");
}

void ServiceNotify::Alive(Clock::time_point now) {
  // With a 30 s period, a call 14 s after the last ping returns and one at 15 s pings.
  if (watchdog_.count() == 0 || now - lastPing_ < watchdog_ / 2) return;
  lastPing_ = now;
  (void)sd_notify(0, "WATCHDOG=1");
}

void ServiceNotify::Stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace mmfwrite
