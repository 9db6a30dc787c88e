// The host's object model: base object, IDisposable, host handles and GC.
//
// This is a stand-in for a managed runtime, not a garbage collector:
//   - Objects made with gcnew<T>(...) are managed: the host reaches them
//     through reference-counted Handle<T>s. When the last handle (or
//     KeepAliveScope) is released, the object goes to the finalizer queue.
//     One dedicated finalizer thread takes it from there, calls its
//     Finalize() unless GC::SuppressFinalize was called for it, and then
//     deletes it. So Finalize runs at most once, on the finalizer thread,
//     after the host's last reference is gone.
//   - Objects made any other way (on the stack, with new, as members) are
//     plain C++ objects: they are never finalized; their destructor is their
//     end.
//   - GC::Collect has nothing to find, since dropped objects are queued at
//     their last release; GC::WaitForPendingFinalizers waits until the queue
//     is empty and no finalizer is running. Together they make finalization
//     deterministic for tests and programs.
//
// Hazards: Finalize must not make new references to its object (there is no
// resurrection: the object is deleted right after Finalize). An exception
// that leaves Finalize ends the process, as on a managed host. A call made
// through a raw pointer on an object whose last handle is already gone is a
// use after free; members that must not be finalized in the middle of their
// work hold a KeepAliveScope for the duration of the call.
//
// At process exit the queue is drained before static objects are destroyed;
// objects dropped after that are finalized at once on the releasing thread.
// In a child made by fork() the queue starts again empty and the finalizer
// thread is restarted at the child's first drop.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace MemMappedFileIO::host {

class Object;
template <class T>
class Handle;

namespace internal {
struct ObjectAccess;
struct AdoptTag {};
}  // namespace internal

class Object {
 public:
  Object() noexcept = default;
  virtual ~Object();

  // Host objects have identity; they are reached through handles, not copied.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 protected:
  // Called by the finalizer thread, at most once, for a managed object whose
  // last handle is gone and whose finalization was not suppressed. The base
  // does nothing.
  virtual void Finalize();

 private:
  friend struct internal::ObjectAccess;

  // Host references (handles and keep-alive scopes) to a managed object.
  // 0 for objects that are not managed.
  std::atomic<std::int64_t> m_HostReferences{0};
  // Set once by gcnew before the object is published; never changes.
  bool m_Managed = false;
  std::atomic<bool> m_FinalizeSuppressed{false};
};

class IDisposable {
 public:
  virtual ~IDisposable() = default;
  virtual void Dispose() = 0;
};

namespace internal {

// The handle and scope classes' access to an object's reference count.
struct ObjectAccess {
  static void Adopt(Object* object) noexcept {
    object->m_Managed = true;
    object->m_HostReferences.store(1, std::memory_order_relaxed);
  }
  static void Retain(Object* object) noexcept {
    object->m_HostReferences.fetch_add(1, std::memory_order_relaxed);
  }
  // Takes a reference only while the object still has one. False for
  // objects that are not managed or whose last reference is gone.
  static bool TryRetain(Object* object) noexcept {
    if (!object->m_Managed) return false;
    std::int64_t count = object->m_HostReferences.load(std::memory_order_relaxed);
    while (count > 0) {
      if (object->m_HostReferences.compare_exchange_weak(count, count + 1,
                                                         std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Drops a reference; the last one queues the object for finalization.
  static void Release(Object* object) noexcept {
    if (object->m_HostReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Drop(object);
    }
  }
  static void SuppressFinalize(Object* object) noexcept {
    object->m_FinalizeSuppressed.store(true, std::memory_order_release);
  }
  // Runs on the finalizer thread: Finalize unless suppressed, then delete.
  static void FinalizeAndDelete(Object* object) noexcept;
  // Hands an object without references to the finalizer queue.
  static void Drop(Object* object) noexcept;
};

}  // namespace internal

// A host reference to a managed object (the T^ of a managed host). Copies
// share the object; the last one to go queues it for finalization. Distinct
// handles may be used on different threads; one handle object is used by
// one thread at a time.
template <class T>
class Handle {
 public:
  Handle() noexcept = default;
  Handle(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose
  Handle(const Handle& other) noexcept : m_Object(other.m_Object) {
    if (m_Object != nullptr) internal::ObjectAccess::Retain(m_Object);
  }
  Handle(Handle&& other) noexcept : m_Object(std::exchange(other.m_Object, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Handle(const Handle<U>& other)
  noexcept : m_Object(other.m_Object) {  // NOLINT
    if (m_Object != nullptr) internal::ObjectAccess::Retain(m_Object);
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> Handle(Handle<U>&& other)
  noexcept  // NOLINT
      : m_Object(std::exchange(other.m_Object, nullptr)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(m_Object, other.m_Object);
    return *this;
  }
  ~Handle() { reset(); }

  // Drops this reference now.
  void reset() noexcept {
    if (T* object = std::exchange(m_Object, nullptr)) internal::ObjectAccess::Release(object);
  }

  [[nodiscard]] T* get() const noexcept { return m_Object; }
  T* operator->() const noexcept { return m_Object; }
  T& operator*() const noexcept { return *m_Object; }
  explicit operator bool() const noexcept { return m_Object != nullptr; }
  friend bool operator==(const Handle& a, const Handle& b) noexcept {
    return a.m_Object == b.m_Object;
  }

 private:
  template <class>
  friend class Handle;
  template <class U, class... Args>
  friend Handle<U> gcnew(Args&&... args);

  Handle(T* object, internal::AdoptTag) noexcept : m_Object(object) {}

  T* m_Object = nullptr;
};

// Makes a managed object: the host's managed allocation. Exceptions from
// T's constructor pass through; nothing is kept then.
template <class T, class... Args>
[[nodiscard]] Handle<T> gcnew(Args&&... args) {
  static_assert(std::is_base_of_v<Object, T>, "managed objects derive from host::Object");
  T* object = new T(std::forward<Args>(args)...);
  internal::ObjectAccess::Adopt(object);
  return Handle<T>(object, internal::AdoptTag{});
}

// Holds a host reference to `object` for the scope's lifetime when the
// object is managed and still referenced, so that it cannot be finalized
// while a call made on its behalf runs; for other objects it does nothing.
// REQUIRES: object is not null.
class KeepAliveScope {
 public:
  explicit KeepAliveScope(Object* object) noexcept
      : m_Held(internal::ObjectAccess::TryRetain(object) ? object : nullptr) {}
  ~KeepAliveScope() {
    if (m_Held != nullptr) internal::ObjectAccess::Release(m_Held);
  }
  KeepAliveScope(const KeepAliveScope&) = delete;
  KeepAliveScope& operator=(const KeepAliveScope&) = delete;

 private:
  Object* m_Held;  // null when nothing is held
};

class GC {
 public:
  GC() = delete;

  // The finalizer thread will not call Finalize on `object`. Throws
  // host::ArgumentNullException for a null object.
  static void SuppressFinalize(Object* object);
  template <class T>
  static void SuppressFinalize(const Handle<T>& object) {
    SuppressFinalize(static_cast<Object*>(object.get()));
  }

  // Dropped objects are queued at their last release, so there is nothing
  // left to find; present so that host code reads as it does elsewhere.
  static void Collect() noexcept {}

  // Returns once every object queued before or during the wait has been
  // finalized and deleted. On the finalizer thread itself it returns at once
  // (waiting there could never end).
  static void WaitForPendingFinalizers();

  // Whether the calling thread is the finalizer thread.
  [[nodiscard]] static bool OnFinalizerThread() noexcept;
};

}  // namespace MemMappedFileIO::host
