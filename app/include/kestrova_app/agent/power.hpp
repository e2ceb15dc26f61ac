// Saying goodbye to the service when the computer goes away (sleep, power-off, a switch of
// the user session) and catching up when the session becomes active again. The shell
// registers both with os::imp::on_power.
#pragma once

#include <chrono>
#include <string_view>

namespace kestrova_app::agent {

inline constexpr std::chrono::milliseconds kGoodbyeWait{2000};

// Posts "/device/public/1.0/away" while paired and waits at most `wait` for the answer,
// logging the outcome. Does nothing before `start` or while unpaired.
void goodbye(std::string_view why, std::chrono::milliseconds wait = kGoodbyeWait);

// Queues a forced refresh and a forced upload while paired.
void on_wake();

}  // namespace kestrova_app::agent
