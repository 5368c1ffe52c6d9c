#pragma once
// A value that is read often and changed rarely, whose changes may take long (file work between
// reading the value and storing the change).
//
// Readers take the current version as a shared pointer to an immutable value: a short lock guards
// only the pointer, so a reader never waits for a writer's work, and a version it holds stays valid
// however long it keeps it. Writers are serialised by a lock of their own, which readers never
// take: a writer edits a copy of the latest version and publishes it whole, so concurrent writers
// never lose each other's changes. Every member may be called from any thread.
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace lib {

template <class T>
class CopyOnWrite {
 public:
  using Version = std::shared_ptr<const T>;

  // One writer's turn: holds the writer lock from `edit()` until it is destroyed. The draft starts
  // as a copy of the version current when the turn began; `publish` makes it the current version
  // (at most once, at the end of the work: the draft is moved out). Destroyed unpublished, nothing
  // changes.
  class Edit {
   public:
    Edit(Edit&&) noexcept = default;
    Edit& operator=(Edit&&) = delete;
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    T& draft() { return draft_; }
    void publish() { owner_->swap_in(std::make_shared<const T>(std::move(draft_))); }

   private:
    friend class CopyOnWrite;
    Edit(CopyOnWrite& owner, std::unique_lock<std::mutex> turn)
        : owner_(&owner), turn_(std::move(turn)), draft_(*owner.load()) {}

    CopyOnWrite* owner_;
    std::unique_lock<std::mutex> turn_;
    T draft_;
  };

  CopyOnWrite() : current_(std::make_shared<const T>()) {}

  // The current version; never null.
  Version load() const {
    std::lock_guard lk(swap_m_);
    return current_;
  }
  T snapshot() const { return *load(); }
  template <class F>
  auto read(F&& f) const {
    const Version v = load();
    return f(*v);
  }

  // Waits for the writers before it (never for readers) and begins a turn.
  Edit edit() { return Edit(*this, std::unique_lock(writer_m_)); }

  // A whole new version in one call, made from `value` alone (no copy of the current one): waits
  // for the writers before it, never for readers.
  void replace(T value) {
    std::lock_guard turn(writer_m_);
    swap_in(std::make_shared<const T>(std::move(value)));
  }

  // A whole turn in one call: `f` changes the draft, which is then published. Answers f's result.
  template <class F>
  auto write(F&& f) {
    Edit e = edit();
    if constexpr (std::is_void_v<decltype(f(e.draft()))>) {
      f(e.draft());
      e.publish();
    } else {
      auto r = f(e.draft());
      e.publish();
      return r;
    }
  }

 private:
  void swap_in(Version next) {
    std::lock_guard lk(swap_m_);
    current_.swap(next);
    // the old version (in `next`) is released after the unlock, by whoever holds it last
  }

  std::mutex writer_m_;        // one writer at a time, held across its work
  mutable std::mutex swap_m_;  // guards `current_` only: held for a pointer copy or swap
  Version current_;
};

}  // namespace lib
