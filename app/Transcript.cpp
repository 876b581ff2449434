#include "app/Transcript.h"

#include "app/Reporter.h"

namespace tmrk {

void Transcript::Say(int level, std::string_view format, std::string_view argument) {
  SaidMessage message{level, std::string(format), std::string(argument), {}};
  if (level == kError) message.error = GetLastErrorInfo();
  messages_.push_back(std::move(message));
}

void Transcript::Print() const {
  for (const SaidMessage& message : messages_) {
    if (message.level == kError) SetLastErrorInfo(message.error.code, message.error.text);
    ConsoleReporter(message.level, message.format, {message.argument});
  }
}

const SaidMessage* Transcript::FirstError() const {
  for (const SaidMessage& message : messages_) {
    if (message.level == kError) return &message;
  }
  return nullptr;
}

}  // namespace tmrk
