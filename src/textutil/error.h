#pragma once

#include <stdexcept>
#include <string>

namespace lembrix {

// The one error class of the mail component and the window logic: it carries only a message.
// A layer that adds context throws a new Error whose message is its prefix + the inner message.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The silent cancellation: an error hook chose to swallow a failure. It still ends the
// operation, but no error box and no log line report it.
class SilentAbort : public Error {
  public:
    SilentAbort() : Error("Operation aborted") {}
};

}  // namespace lembrix
