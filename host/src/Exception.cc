/*
 * Builds the host exceptions: message, UTF-8 form and inner exception are fixed at construction in
 * one shared, constant block that the accessors read. The derived constructors pass their message
 * to Exception's and add a parameter name or an error code.
 */
#include "MemMappedFileIO/host/Exception.h"

#include <utility>

namespace MemMappedFileIO::host {

struct Exception::Text {
  String message;
  // Converted at construction because what() is noexcept and returns a bare pointer, which stays
  // valid only while this block lives.
  std::string utf8;
  std::shared_ptr<const Exception> inner;
};

Exception::Exception(const String& message)
    : m_Text(std::make_shared<const Text>(Text{message, message.ToUtf8(), nullptr})) {}

Exception::Exception(const String& message, std::shared_ptr<const Exception> innerException)
    : m_Text(std::make_shared<const Text>(
          Text{message, message.ToUtf8(), std::move(innerException)})) {}

const Exception* Exception::InnerException() const noexcept { return m_Text->inner.get(); }

const String& Exception::Message() const noexcept { return m_Text->message; }

const char* Exception::what() const noexcept { return m_Text->utf8.c_str(); }

ArgumentException::ArgumentException(const String& message, const String& paramName)
    : Exception(message), m_ParamName(std::make_shared<const String>(paramName)) {}

const String& ArgumentException::ParamName() const noexcept { return *m_ParamName; }

namespace {

// For u"obj" the result is: Value cannot be null. (Parameter 'obj'). A null name leaves the quotes
// empty, since View() is then empty.
String NullMessage(const String& paramName) {
  std::u16string text = u"Value cannot be null. (Parameter '";
  text += paramName.View();
  text += u"')";
  return String(std::move(text));
}

}  // namespace

ArgumentNullException::ArgumentNullException(const String& paramName)
    : ArgumentException(NullMessage(paramName), paramName) {}

IOException::IOException(const String& message, int errorCode)
    : Exception(message), m_ErrorCode(errorCode) {}

IOException::~IOException() = default;

OutOfMemoryException::OutOfMemoryException()
    : Exception(u"Insufficient memory to continue the execution of the program.") {}

}  // namespace MemMappedFileIO::host
