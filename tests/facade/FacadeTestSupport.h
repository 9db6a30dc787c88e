// Shared pieces of the facade tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "MemMappedFileIO/MMFWriter.h"
#include "MemMappedFileIO/facade/Testing.h"
#include "MemMappedFileIO/host/Testing.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO::facade_test {

inline constexpr char16_t kNoWriter[] = u"Unexpected internal Error";
inline constexpr char16_t kBlockError[] = u"Internal memory Block Error !!! ";
inline constexpr char16_t kAllocationError[] = u"Internal memory Allocation Error !!! ";

// What a call raised, if it raised a host::Exception. Other exceptions
// leave the call and fail the test.
struct Raised {
  bool raised = false;
  bool plainException = false;  // exactly host::Exception, no subclass
  std::u16string message;
  std::string what;
};

inline Raised Capture(const std::function<void()>& call) {
  try {
    call();
  } catch (const host::Exception& e) {
    return {true, typeid(e) == typeid(host::Exception), std::u16string(e.Message().View()),
            e.what()};
  }
  return {};
}

inline std::string Utf8(const std::u16string& text) { return host::String(text).ToUtf8(); }

// A fresh directory, and every seam restored (after pending finalizers).
class FacadeTest : public mmf_test::TempDirTest {
 protected:
  void TearDown() override {
    host::GC::WaitForPendingFinalizers();
    mmf_test::TempDirTest::TearDown();
  }

  // dir()/name as a host string.
  host::String Stem(const std::string& name) const { return host::String(Path(name)); }

  static void Settle() {
    host::GC::Collect();
    host::GC::WaitForPendingFinalizers();
  }

 private:
  platform::testing::ScopedSeam platformSeam_;
  host::testing::ScopedMarshalSeam marshalSeam_;
  facade::testing::ScopedHooks hooks_;
};

}  // namespace MemMappedFileIO::facade_test
