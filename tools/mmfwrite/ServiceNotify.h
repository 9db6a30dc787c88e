// Tells a service manager (systemd) how the recorder is doing, through
// libsystemd's sd_notify: READY=1 once the recording is live, WATCHDOG=1
// pings at half the period WATCHDOG_USEC asks for, STOPPING=1 when it ends.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace mmfwrite {

class ServiceNotify {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the watchdog period meant for this process, if any.
  ServiceNotify();

  // The recording is live, writing `segment`.
  void Ready(const std::string& segment);
  // Called from the recording loop: pings the watchdog when half its
  // period has passed since the last ping.
  void Alive(Clock::time_point now);
  void Stopping();

  // The watchdog period, zero when none was asked for.
  std::chrono::microseconds watchdog() const { return watchdog_; }

 private:
  std::chrono::microseconds watchdog_{0};
  Clock::time_point lastPing_{};
};

}  // namespace mmfwrite
