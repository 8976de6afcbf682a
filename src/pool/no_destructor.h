// Holds an object that is constructed in place and never destroyed. Process-wide objects that
// own threads live in one as a function-local static: nothing is torn down during static
// destruction, so exit neither joins a thread that may be blocked nor lets a running thread use
// a destroyed object.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace QuorvelCSC {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (&m_Storage) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Trivially destructible on purpose: the object inside is left alone at exit.
  ~NoDestructor() = default;

  T* get() { return std::launder(reinterpret_cast<T*>(&m_Storage)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char m_Storage[sizeof(T)];
};

}  // namespace QuorvelCSC
