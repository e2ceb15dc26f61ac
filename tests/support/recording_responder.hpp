// A page call's answer as a test reads it: the responder handed to a command records whether
// the call was answered, resolved or rejected, and with what.
//
//   auto answer = std::make_shared<kestrova_test::Answer>();
//   commands::Invocation call{"agent_state", Value::object(), std::make_unique<kestrova_test::RecordingResponder>(answer)};
//   dispatcher.handle(call);
//   EXPECT_TRUE(answer->answered && answer->ok);
#pragma once

#include <memory>
#include <utility>

#include "kestrova_app/commands/dispatch.hpp"

namespace kestrova_test {

struct Answer {
  bool answered = false;
  bool ok = false;
  kestrova_core::json::Value value;
};

class RecordingResponder : public kestrova_app::commands::Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  void resolve(kestrova_core::json::Value value) override { *answer_ = {true, true, std::move(value)}; }
  void reject(kestrova_core::json::Value error) override { *answer_ = {true, false, std::move(error)}; }

 private:
  std::shared_ptr<Answer> answer_;
};

}  // namespace kestrova_test
