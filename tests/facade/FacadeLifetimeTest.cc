// MMFWriter's release by finalization on the host's finalizer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FacadeTestSupport.h"
#include "MemMappedFileIO/MemMapFileIO.h"

namespace MemMappedFileIO::facade_test {
namespace {

// Checks what becomes of writers when a garbage-collected host lets go of them, with or without a
// Dispose first. ProbeWriter counts its releases in a DisposeLog before passing them to the base.
// The tests drop their handles, call Settle to collect and to wait for pending finalizers, and
// then read the counters and the file lengths. The log is reached through a raw pointer, so it
// must outlive the probe, including the probe's destructor.
constexpr std::int64_t kLimit = 1LL << 30;
// An open segment is grown in whole steps, so 100 appended bytes show as 65536 on disk until the
// release trims the file to 100.
constexpr std::int64_t kStep = 65536;

// Atomic because the finalizer thread counts while the test thread reads.
struct DisposeLog {
  std::atomic<int> disposing{0};            // Dispose(true) calls
  std::atomic<int> finalizing{0};           // Dispose(false) calls
  std::atomic<int> finalizingElsewhere{0};  // Dispose(false) not on the finalizer thread
  std::atomic<int> destroyed{0};
};

// Records how it is released; the base does the work.
class ProbeWriter : public MMFWriter {
 public:
  ProbeWriter(DisposeLog* log, std::int64_t maximumFileSize, std::int64_t step)
      : MMFWriter(maximumFileSize, step), m_Log(log) {}
  ~ProbeWriter() override { ++m_Log->destroyed; }
  using MMFWriter::Dispose;

 protected:
  void Dispose(bool disposing) override {
    if (disposing) {
      ++m_Log->disposing;
    } else {
      ++m_Log->finalizing;
      if (!host::GC::OnFinalizerThread()) ++m_Log->finalizingElsewhere;
    }
    MMFWriter::Dispose(disposing);
  }

 private:
  DisposeLog* m_Log;
};

TEST_F(FacadeTest, DroppedObjectIsFinalizedOnceAndItsSegmentTrimmed) {
  const auto data = mmf_test::Pattern(100, 6);
  DisposeLog log;
  host::Handle<ProbeWriter> first = host::gcnew<ProbeWriter>(&log, kLimit, kStep);
  first->Open(Stem("run"), u"dat", false);
  first->Append(data.data(), 100);
  // Both handles share one object, so dropping the first must not finalize it.
  host::Handle<MMFWriter> second = first;

  first.reset();
  Settle();
  EXPECT_EQ(log.finalizing, 0) << "a host reference is left";
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
  second->Append(data.data(), 0);  // still usable through the other handle

  second.reset();
  Settle();
  EXPECT_EQ(log.finalizing, 1);
  EXPECT_EQ(log.finalizingElsewhere, 0);
  EXPECT_EQ(log.disposing, 0);
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
  Settle();
  EXPECT_EQ(log.finalizing, 1);
}

TEST_F(FacadeTest, DisposedObjectIsNotFinalized) {
  const auto data = mmf_test::Pattern(50, 7);
  DisposeLog log;
  {
    host::Handle<ProbeWriter> w = host::gcnew<ProbeWriter>(&log, kLimit, kStep);
    w->Open(Stem("run"), u"dat", false);
    w->Append(data.data(), 50);
    host::IDisposable& disposable = *w;
    disposable.Dispose();  // reaches the derived Dispose(bool)
    EXPECT_EQ(log.disposing, 1);
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 50);
    // A repeated Dispose still reaches the override, hence 2; the base has to cope with being
    // called again.
    w->Dispose();
    EXPECT_EQ(log.disposing, 2);
  }
  Settle();
  EXPECT_EQ(log.finalizing, 0);
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

TEST_F(FacadeTest, ObjectWithoutStorageFinalizesQuietly) {
  // The constructor gets no storage, so finalization meets an object that holds no writer.
  facade::testing::Hooks().allocate = [](std::size_t) -> void* { return nullptr; };
  DisposeLog log;
  { host::Handle<ProbeWriter> w = host::gcnew<ProbeWriter>(&log, kLimit, kStep); }
  Settle();
  EXPECT_EQ(log.finalizing, 1);
  EXPECT_EQ(log.destroyed, 1);
}

TEST_F(FacadeTest, NoFinalizationWhileACallIsRunning) {
  DisposeLog log;
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> mayProceed = proceed.get_future().share();
  // Holds the caller inside Open: entered tells the test that the call has begun, and the wait
  // lasts until proceed is set.
  facade::testing::Hooks().openWriter = [&](MemMapFileIO& writer, const char16_t* p,
                                            const char16_t* e, bool enumerate) {
    entered.set_value();
    mayProceed.wait();
    writer.OpenWriterW(p, e, enumerate);
  };
  host::Handle<ProbeWriter> w = host::gcnew<ProbeWriter>(&log, kLimit, kStep);
  // The raw pointer does not count as a host reference, so w stays the sole handle.
  ProbeWriter* raw = w.get();
  const host::String stem = Stem("run");
  std::thread caller([raw, &stem] { raw->Open(stem, u"dat", false); });
  // Without this wait the handle could go before Open starts, and the object could be finalized
  // under the caller.
  entered.get_future().wait();

  // The host drops its last reference while Open is still running.
  w.reset();
  Settle();
  EXPECT_EQ(log.finalizing, 0);
  EXPECT_EQ(log.destroyed, 0);

  proceed.set_value();
  caller.join();
  Settle();
  EXPECT_EQ(log.finalizing, 1);
  EXPECT_EQ(log.destroyed, 1);
  // Opened, then released by finalization: trimmed to the 0 bytes written.
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
}

TEST_F(FacadeTest, WritersDroppedOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const auto data = mmf_test::Pattern(1000, static_cast<std::uint32_t>(t));
      for (int i = 0; i < kPerThread; ++i) {
        host::Handle<MMFWriter> w = host::gcnew<MMFWriter>(kLimit, kStep);
        w->Open(Stem("w" + std::to_string(t) + "-" + std::to_string(i)), u"dat", false);
        // Gives 100, 200, 300 or 400 bytes, so files mixed up within a thread show in their
        // lengths.
        w->Append(data.data(), 100 * (i + 1));
      }  // dropped without Dispose
    });
  }
  // The joins make sure that all 32 handles are gone before the one Settle.
  for (std::thread& t : threads) t.join();
  Settle();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(
          mmf_test::FileLength(Path("w" + std::to_string(t) + "-" + std::to_string(i) + ".dat")),
          100 * (i + 1));
    }
  }
}

}  // namespace
}  // namespace MemMappedFileIO::facade_test
