// The root of the exception classes of the engine and its components: a message text,
// as the class library's exceptions carry one.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vaskor {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 protected:
  void SetMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// The dataset framework's database error: failures of components and the engine's own exception.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Out-of-memory and similar faults of the run-time library.
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
};

// The run-time library's conversion error: a text that is no valid date, time, boolean or number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vaskor
