// Host exceptions.
//
// host::Exception is made from its message, and optionally the exception
// that caused it, and hands both back unchanged (Message(),
// InnerException()). It derives from std::exception, and what() gives
// the message as UTF-8, so plain C++ callers can catch it as
// std::exception. Copies share one immutable message and never throw.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/host/String.h"

namespace MemMappedFileIO::host {

class MMF_API Exception : public std::exception {
 public:
  // The message exactly as given; a null message stays null (what() is "").
  explicit Exception(const String& message);
  // With the exception that caused this one; null for none.
  Exception(const String& message, std::shared_ptr<const Exception> innerException);

  // The message as given, UTF-16.
  [[nodiscard]] const String& Message() const noexcept;
  // The message as UTF-8 (unpaired surrogates as U+FFFD).
  [[nodiscard]] const char* what() const noexcept override;
  // The exception that caused this one, or null.
  [[nodiscard]] const Exception* InnerException() const noexcept;

 private:
  struct Text;
  // Never null.
  std::shared_ptr<const Text> m_Text;
};

// An argument had a value the operation cannot accept.
class MMF_API ArgumentException : public Exception {
 public:
  ArgumentException(const String& message, const String& paramName);
  // The name of the rejected parameter, as given.
  [[nodiscard]] const String& ParamName() const noexcept;

 private:
  std::shared_ptr<const String> m_ParamName;  // never null
};

// A null argument where a value is required. The message is
// "Value cannot be null. (Parameter '<paramName>')".
class MMF_API ArgumentNullException : public ArgumentException {
 public:
  explicit ArgumentNullException(const String& paramName);
};

// An input or output operation failed. ErrorCode() is the errno of the
// system call that refused, 0 when none did.
class MMF_API IOException : public Exception {
 public:
  IOException(const String& message, int errorCode);
  ~IOException() override;
  [[nodiscard]] int ErrorCode() const noexcept { return m_ErrorCode; }

 private:
  int m_ErrorCode;
};

// Unmanaged memory could not be obtained (Marshal). The message is
// "Insufficient memory to continue the execution of the program."
class MMF_API OutOfMemoryException : public Exception {
 public:
  OutOfMemoryException();
};

}  // namespace MemMappedFileIO::host
