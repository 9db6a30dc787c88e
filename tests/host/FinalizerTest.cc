// Managed objects, host handles and the finalizer thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "MemMappedFileIO/host/Host.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO::host {
namespace {

// What happened to the probes that point at it.
struct Log {
  std::atomic<int> finalized{0};
  std::atomic<int> deleted{0};
  std::atomic<int> finalizedElsewhere{0};  // Finalize not on the finalizer thread
};

class Probe : public Object {
 public:
  explicit Probe(Log* log) : m_Log(log) {}
  ~Probe() override { ++m_Log->deleted; }

 protected:
  void Finalize() override {
    if (!GC::OnFinalizerThread()) ++m_Log->finalizedElsewhere;
    ++m_Log->finalized;
  }

 private:
  Log* m_Log;
};

void Settle() {
  GC::Collect();
  GC::WaitForPendingFinalizers();
}

TEST(FinalizerTest, FinalizedOnceAfterTheLastHandleOnTheFinalizerThread) {
  Log log;
  Handle<Probe> first = gcnew<Probe>(&log);
  Handle<Object> second = first;  // converts, shares the object
  first.reset();
  Settle();
  EXPECT_EQ(log.finalized, 0) << "a handle is still alive";
  EXPECT_EQ(log.deleted, 0);

  second.reset();
  Settle();
  EXPECT_EQ(log.finalized, 1);
  EXPECT_EQ(log.deleted, 1);
  EXPECT_EQ(log.finalizedElsewhere, 0);
  EXPECT_FALSE(GC::OnFinalizerThread());
  Settle();
  EXPECT_EQ(log.finalized, 1);
}

TEST(FinalizerTest, SuppressedObjectIsDeletedWithoutFinalize) {
  Log log;
  {
    Handle<Probe> h = gcnew<Probe>(&log);
    GC::SuppressFinalize(h);
  }
  Settle();
  EXPECT_EQ(log.finalized, 0);
  EXPECT_EQ(log.deleted, 1);
  EXPECT_THROW(GC::SuppressFinalize(nullptr), ArgumentNullException);
}

TEST(FinalizerTest, ObjectsNotMadeByGcnewAreNeverFinalized) {
  Log log;
  {
    Probe onStack(&log);
    const KeepAliveScope scope(&onStack);  // nothing to hold
  }
  Settle();
  EXPECT_EQ(log.finalized, 0);
  EXPECT_EQ(log.deleted, 1);
}

TEST(FinalizerTest, KeepAliveScopeOutlivesTheLastHandle) {
  Log log;
  Handle<Probe> h = gcnew<Probe>(&log);
  Probe* raw = h.get();
  {
    const KeepAliveScope scope(raw);
    h.reset();
    Settle();
    EXPECT_EQ(log.finalized, 0);
  }
  Settle();
  EXPECT_EQ(log.finalized, 1);
  EXPECT_EQ(log.deleted, 1);
}

// A finalizer that drops another object and waits: the wait returns at
// once on the finalizer thread, and the outer wait covers the second object.
class Chain : public Object {
 public:
  Chain(Log* log, Handle<Probe> next) : m_Log(log), m_Next(std::move(next)) {}

 protected:
  void Finalize() override {
    m_Next.reset();
    GC::WaitForPendingFinalizers();
    ++m_Log->finalized;
  }

 private:
  Log* m_Log;
  Handle<Probe> m_Next;
};

TEST(FinalizerTest, WaitCoversObjectsDroppedByFinalizers) {
  Log chainLog;
  Log probeLog;
  { Handle<Chain> c = gcnew<Chain>(&chainLog, gcnew<Probe>(&probeLog)); }
  Settle();
  EXPECT_EQ(chainLog.finalized, 1);
  EXPECT_EQ(probeLog.finalized, 1);
  EXPECT_EQ(probeLog.deleted, 1);
}

TEST(FinalizerTest, HandlesDroppedOnManyThreadsFinalizeEachObjectOnce) {
  constexpr int kObjects = 200;
  constexpr int kThreads = 8;
  std::vector<Log> logs(kObjects);
  std::vector<Handle<Probe>> objects;
  for (Log& log : logs) objects.push_back(gcnew<Probe>(&log));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds a copy of every handle and drops them in its order.
    threads.emplace_back([copies = objects, t]() mutable {
      for (int i = 0; i < kObjects; ++i) copies[(i * (t + 1)) % kObjects].reset();
      copies.clear();
    });
  }
  objects.clear();
  for (std::thread& t : threads) t.join();
  Settle();
  for (const Log& log : logs) {
    EXPECT_EQ(log.finalized, 1);
    EXPECT_EQ(log.deleted, 1);
    EXPECT_EQ(log.finalizedElsewhere, 0);
  }
}

TEST(FinalizerTest, ChildOfForkGetsItsOwnFinalizerThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multi-threaded fork";
#endif
  // The parent's finalizer thread is running before the fork.
  Log parentLog;
  { Handle<Probe> h = gcnew<Probe>(&parentLog); }
  Settle();
  ASSERT_EQ(parentLog.finalized, 1);

  const mmf_test::ChildResult child = mmf_test::RunInChild([] {
    ::alarm(20);  // a hang is a failure, not a stuck suite
    Log log;
    { Handle<Probe> h = gcnew<Probe>(&log); }
    Settle();
    return log.finalized == 1 && log.finalizedElsewhere == 0 ? 0 : 1;
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
}  // namespace MemMappedFileIO::host
