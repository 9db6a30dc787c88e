// The host's object model: base object, IDisposable, host handles and GC.
//
// This is a stand-in for a managed runtime, not a garbage collector:
//   - Objects made with gcnew<T>(...) are managed: the host reaches them
//     through Handle<T>s, shared pointers whose deleter is the finalizer
//     queue. When the last handle (or KeepAliveScope) is released, the
//     object goes to that queue. One dedicated finalizer thread takes it
//     from there, calls its Finalize() unless GC::SuppressFinalize was
//     called for it, and then deletes it. So Finalize runs at most once, on the finalizer thread,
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
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "MemMappedFileIO/Export.h"

namespace MemMappedFileIO::host {

class Object;
class KeepAliveScope;
class GC;
template <class T>
class Handle;
template <class T, class... Args>
Handle<T> gcnew(Args&&... args);

class MMF_API Object {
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
  template <class T, class... Args>
  friend Handle<T> gcnew(Args&&... args);
  friend class KeepAliveScope;
  friend class GC;
  friend class Finalizer;  // the queue, in the library

  // The deleter of every managed object, run where its last host reference
  // goes: hands it to the finalizer queue. An object that gcnew had not
  // finished making is deleted at once instead, without finalization.
  static void Drop(Object* object) noexcept;

  // The host references of a managed object; empty for plain objects.
  std::weak_ptr<Object> m_Self;
  // Set once by gcnew before the object is published; never changes.
  bool m_Managed = false;
  std::atomic<bool> m_FinalizeSuppressed{false};
};

class MMF_API IDisposable {
 public:
  virtual ~IDisposable() = default;
  virtual void Dispose() = 0;
};

// A host reference to a managed object (the T^ of a managed host). Copies
// share the object; the last one to go queues it for finalization. Distinct
// handles may be used on different threads; one handle object is used by
// one thread at a time.
template <class T>
class Handle {
 public:
  Handle() noexcept = default;
  Handle(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose
  template <class U>
  requires std::is_convertible_v<U*, T*> Handle(const Handle<U>& other)
  noexcept : m_Object(other.m_Object) {}  // NOLINT
  template <class U>
  requires std::is_convertible_v<U*, T*> Handle(Handle<U>&& other)
  noexcept : m_Object(std::move(other.m_Object)) {}  // NOLINT

  // Drops this reference now.
  void reset() noexcept { m_Object.reset(); }

  [[nodiscard]] T* get() const noexcept { return m_Object.get(); }
  T* operator->() const noexcept { return m_Object.get(); }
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

  explicit Handle(std::shared_ptr<T> object) noexcept : m_Object(std::move(object)) {}

  // Its deleter is Object::Drop.
  std::shared_ptr<T> m_Object;
};

// Makes a managed object: the host's managed allocation. Exceptions from
// T's constructor (or from the allocation of its reference count, after
// which the object is deleted unfinalized) pass through; nothing is kept
// then.
template <class T, class... Args>
[[nodiscard]] Handle<T> gcnew(Args&&... args) {
  static_assert(std::is_base_of_v<Object, T>, "managed objects derive from host::Object");
  std::shared_ptr<T> object(new T(std::forward<Args>(args)...), &Object::Drop);
  Object* base = object.get();
  base->m_Self = object;
  base->m_Managed = true;
  return Handle<T>(std::move(object));
}

// Holds a host reference to `object` for the scope's lifetime when the
// object is managed and still referenced, so that it cannot be finalized
// while a call made on its behalf runs; for other objects it does nothing.
// REQUIRES: object is not null.
class KeepAliveScope {
 public:
  explicit KeepAliveScope(Object* object) noexcept : m_Held(object->m_Self.lock()) {}
  KeepAliveScope(const KeepAliveScope&) = delete;
  KeepAliveScope& operator=(const KeepAliveScope&) = delete;

 private:
  std::shared_ptr<Object> m_Held;  // empty when nothing is held
};

class MMF_API GC {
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
