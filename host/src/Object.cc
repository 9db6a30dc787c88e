#include "MemMappedFileIO/host/Object.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "MemMappedFileIO/host/Exception.h"

namespace MemMappedFileIO::host {

Object::~Object() = default;

void Object::Finalize() {}

// The finalizer queue and its one thread.
//
// `pending` counts the objects queued plus the one being finalized, so that
// WaitForPendingFinalizers also waits for objects dropped by a running
// finalizer. The thread is started at the first drop. The queue is never
// destroyed, so drops during static destruction still find it.
class Finalizer {
 public:
  static Finalizer& Instance() {
    static Finalizer* finalizer = new Finalizer;
    return *finalizer;
  }

  void Enqueue(Object* object) noexcept {
    // After the exit drain, or when the queue cannot take the object, the
    // releasing thread finalizes it.
    if (!TryQueue(object)) FinalizeAndDelete(object);
  }

  void WaitForPending() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Started && std::this_thread::get_id() == m_ThreadId) return;
    // Without a thread (one could not be started) the waiter does the work.
    while (!m_Queue.empty() && !StartLocked()) FinalizeFirst(lock);
    m_Idle.wait(lock, [this] { return m_Pending == 0; });
  }

  // Finalize unless suppressed, then delete.
  static void FinalizeAndDelete(Object* object) noexcept {
    if (!object->m_FinalizeSuppressed.load(std::memory_order_acquire)) object->Finalize();
    delete object;
  }

  bool OnFinalizerThread() noexcept {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Started && std::this_thread::get_id() == m_ThreadId;
  }

 private:
  Finalizer() {
    // Finalize what is still queued at exit, before static objects go.
    std::atexit([] { Instance().ShutDown(); });
    pthread_atfork([] { Instance().m_Mutex.lock(); }, [] { Instance().m_Mutex.unlock(); },
                   [] { Instance().AfterForkInChild(); });
  }

  void Run() noexcept {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_ThreadId = std::this_thread::get_id();
    for (;;) {
      m_Work.wait(lock, [this] { return !m_Queue.empty(); });
      FinalizeFirst(lock);
    }
  }

  // Takes the first queued object and finalizes it outside the lock.
  // REQUIRES: `lock` holds m_Mutex and the queue is not empty.
  void FinalizeFirst(std::unique_lock<std::mutex>& lock) noexcept {
    Object* object = m_Queue.front();
    m_Queue.pop_front();
    lock.unlock();
    FinalizeAndDelete(object);
    lock.lock();
    if (--m_Pending == 0) m_Idle.notify_all();
  }

  void ShutDown() {
    WaitForPending();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ShutDown = true;
  }

  bool TryQueue(Object* object) noexcept {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_ShutDown || !StartLocked()) return false;
    try {
      m_Queue.push_back(object);
    } catch (...) {
      return false;  // no memory for the queue
    }
    ++m_Pending;
    m_Work.notify_one();
    return true;
  }

  // Starts the thread if it is not running. False when it cannot be
  // started; the caller then finalizes on its own thread.
  // REQUIRES: m_Mutex held.
  bool StartLocked() noexcept {
    if (m_Started) return true;
    try {
      std::thread(&Finalizer::Run, this).detach();
    } catch (...) {
      return false;
    }
    m_Started = true;
    return true;
  }

  // The child of fork() has no finalizer thread: the object the parent's
  // thread was finalizing (if any) is abandoned, the queue is kept, and the
  // child's next drop or wait starts a thread of its own. The condition
  // variables may still count the parent's waiters, which do not exist
  // here, so the child gets fresh ones (the old ones are not destroyed:
  // that would wait for those waiters).
  void AfterForkInChild() {
    new (&m_Work) std::condition_variable;
    new (&m_Idle) std::condition_variable;
    m_Mutex.unlock();
    m_Pending = static_cast<std::int64_t>(m_Queue.size());
    m_ThreadId = std::thread::id();
    m_Started = false;
  }

  std::mutex m_Mutex;
  std::condition_variable m_Work;  // the queue is not empty
  std::condition_variable m_Idle;  // m_Pending reached 0
  std::deque<Object*> m_Queue;     // guarded by m_Mutex
  std::int64_t m_Pending = 0;      // guarded by m_Mutex; queued + running
  bool m_Started = false;          // guarded by m_Mutex; thread running
  bool m_ShutDown = false;         // guarded by m_Mutex; exit drain done
  std::thread::id m_ThreadId;      // guarded by m_Mutex
};

void Object::Drop(Object* object) noexcept {
  if (!object->m_Managed) {
    delete object;  // gcnew failed after making it: no handle ever existed
    return;
  }
  Finalizer::Instance().Enqueue(object);
}

void GC::SuppressFinalize(Object* object) {
  if (object == nullptr) throw ArgumentNullException(u"obj");
  object->m_FinalizeSuppressed.store(true, std::memory_order_release);
}

void GC::WaitForPendingFinalizers() { Finalizer::Instance().WaitForPending(); }

bool GC::OnFinalizerThread() noexcept { return Finalizer::Instance().OnFinalizerThread(); }

}  // namespace MemMappedFileIO::host
