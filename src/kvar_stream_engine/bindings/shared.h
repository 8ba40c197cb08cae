// Objects that Python code may share between threads. Their calls run
// without the GIL, so only the object itself can keep two threads out of
// it: each bound object is Guarded, and a call claims it (and the sink it
// fills) for the whole call.
//
// A packet source (a reader, a receiver, a deframer) refuses a second call
// with RuntimeError: two threads reading one stream would each get some of
// it. A packet sink (the engine, a recorder, a counter) lets a second call
// wait: several sources may fill one sink, and one thread may collect what
// another feeds. close() waits for the call it meets, and a call that meets
// a close waits for it and then finds the object closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.h"
#include "packet.h"

class Guarded {
 public:
  enum class Sharing : uint8_t { refuse, wait };

  // kind names the object in the error a refused call raises.
  Guarded(const char *kind, Sharing sharing) : kind_(kind), sharing_(sharing) {}
  virtual ~Guarded() = default;
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  // Adds what a call on this object claims: the object itself; a sink that
  // hands packets on claims those it hands them to, one that locks itself
  // nothing.
  virtual void gather(std::vector<Guarded *> &objects) { objects.push_back(this); }

 private:
  friend class Claim;
  enum class Holder : uint8_t { none, call, close };

  const char *kind_;
  Sharing sharing_;
  std::mutex mutex_;
  std::condition_variable released_;
  Holder holder_ = Holder::none;
};

// A bound class with its guard: a sink waits, anything else refuses. T
// comes first, at the object's address, where nanobind finds the base that
// the class is bound with.
template <typename T>
class Shared final : public T, public Guarded {
 public:
  template <typename... Args>
  explicit Shared(const char *kind, Args &&...args)
      : T(std::forward<Args>(args)...),
        Guarded(kind, std::is_base_of_v<PacketSink, T> ? Sharing::wait : Sharing::refuse) {}
};

// Every sink bound to Python is Guarded.
inline Guarded &guard_of(PacketSink &sink) { return dynamic_cast<Guarded &>(sink); }

// The objects of one call, held from construction to destruction. Made with
// the GIL held; it lets the GIL go only while it waits.
class Claim {
 public:
  struct Closing {};
  static constexpr Closing closing{};

  // For a call on object, and on the sink it fills.
  explicit Claim(Guarded &object) { take(Holder::call, gathered(object)); }
  Claim(Guarded &object, PacketSink &sink) { take(Holder::call, gathered(object, guard_of(sink))); }
  // For close(): waits for the call that holds object, whatever its sharing.
  Claim(Closing, Guarded &object) { take(Holder::close, gathered(object)); }
  ~Claim() { release(); }
  Claim(const Claim &) = delete;
  Claim &operator=(const Claim &) = delete;

 private:
  using Holder = Guarded::Holder;

  template <typename... Objects>
  static std::vector<Guarded *> gathered(Objects &...objects) {
    std::vector<Guarded *> all;
    (objects.gather(all), ...);
    // One order for every claim, so that two waiting claims never hold what
    // the other waits for; an object reached twice (a tee) is taken once.
    std::sort(all.begin(), all.end(), std::less<Guarded *>());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  void take(Holder as, const std::vector<Guarded *> &objects) {
    held_.reserve(objects.size());
    try {
      for (Guarded *object : objects) {
        if (!take_now(as, *object)) {
          nb::gil_scoped_release released;
          std::unique_lock<std::mutex> lock(object->mutex_);
          object->released_.wait(lock, [object] { return object->holder_ == Holder::none; });
          object->holder_ = as;
        }
        held_.push_back(object);
      }
    } catch (...) {
      release();
      throw;
    }
  }
  // Takes a free object; false where as must wait for it.
  static bool take_now(Holder as, Guarded &object) {
    std::lock_guard<std::mutex> lock(object.mutex_);
    if (object.holder_ == Holder::none) {
      object.holder_ = as;
      return true;
    }
    if (as == Holder::call && object.holder_ == Holder::call &&
        object.sharing_ == Guarded::Sharing::refuse) {
      throw std::runtime_error(std::string(object.kind_) +
                               " is in use by another thread: it takes one call at a time");
    }
    return false;
  }
  void release() {
    for (Guarded *object : held_) {
      {
        std::lock_guard<std::mutex> lock(object->mutex_);
        object->holder_ = Holder::none;
      }
      object->released_.notify_all();
    }
    held_.clear();
  }

  std::vector<Guarded *> held_;
};
