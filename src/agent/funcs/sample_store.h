// A sample store: the short history of one host source that a collector
// turns into rates and shares.
//
// A store keeps a window of the last `Depth` samples, newest first (places
// stay empty until that many were taken), either one window for the whole
// source or, when the source names a key per sample, one window per key.
// What a sample holds and how it is read is the source's own; a `Source` has
//   using Sample = ...;                  what one reading holds
//   common::Result<R> Read();            one pass: R is a Sample, or for a
//                                        keyed source a std::vector<Sample>;
//                                        a failure is logged by the source
// and may have
//   Key KeyOf(const Sample&);            makes the store keyed (Key copyable,
//                                        ordered)
//   bool Supersedes(const Sample& newest, const Sample& next);
//                                        false: `next` is dropped and the
//                                        window stays as it is (default true)
//   void Carry(Window& window, Sample& next);
//                                        adjusts both before the shift
//                                        (default nothing)
//
// What the store promises:
//   - `Update` reads the source outside the lock, then rolls the pass in
//     under the exclusive side: the window shifts by one place (the oldest
//     sample drops out) and the new sample takes the front. A failed read
//     leaves the store as it was and returns the error.
//   - A keyed store touches only the windows of the pass's keys; a key absent
//     from the pass leaves at once; nothing is allocated unless a key is new.
//   - Readers take the shared side: `Last` and `Copy` return copies; `Read`
//     and `ForEach` call a function under one hold of it, so the function sees
//     one pass whole. Such a function must not call the same store again
//     (the lock is not recursive) nor take another lock of this package.
//   - `Swap` exchanges the contents of two stores under both locks; tests
//     give the process's store fresh contents for a while that way.
//
// Thread safety: every member may be called from any number of threads at
// once. Nothing returns a reference into the store; the windows change in
// place. A store is neither copied nor moved; the process's own stores are
// made on first use and never destroyed (the samplers run to the end).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "agent/funcs/package_state.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace agent::funcs {

// The last samples of one source (or key), newest first.
template <class Sample, size_t Depth = historyCount>
using SampleWindow = std::array<std::optional<Sample>, Depth>;

template <class Source>
concept KeyedSampleSource = requires(Source& s, const typename Source::Sample& x) {
  {s.KeyOf(x)};
};

namespace detail {

template <class Source, class Window>
struct WindowPerKey {
  using Key = std::remove_cvref_t<decltype(std::declval<Source&>().KeyOf(
      std::declval<const typename Source::Sample&>()))>;
  struct Entry {
    Window window;
    uint64_t seen = 0;  // the pass that last read the key
  };
  using type = std::map<Key, Entry>;
};

template <class Window>
struct OneWindow {
  using type = Window;
};

}  // namespace detail

template <class Source, size_t Depth = historyCount>
class SampleStore {
 public:
  using Sample = typename Source::Sample;
  using Window = SampleWindow<Sample, Depth>;
  static constexpr bool kKeyed = KeyedSampleSource<Source>;

  static_assert(Depth >= 1);

  // The source is built from `args`.
  template <class... Args>
  requires std::constructible_from<Source, Args...>
  explicit SampleStore(Args&&... args) : source_(std::forward<Args>(args)...) {}
  SampleStore(const SampleStore&) = delete;
  SampleStore& operator=(const SampleStore&) = delete;

  // Takes one pass of the source and rolls it in.
  common::Error Update() {
    auto pass = source_.Read();
    if (!pass.ok()) return pass.error();
    common::WriterLock lock(mu_);
    if constexpr (kKeyed) {
      rollInPass(*pass);
    } else {
      rollIn(state_, std::move(*pass));
    }
    return {};
  }

  // Exchanges the contents of two stores (each under its own lock); the
  // sources stay where they are.
  // The two locks are taken in the order of their addresses, which the
  // analysis cannot follow.
  void Swap(SampleStore& other) AGENT_NO_THREAD_SAFETY_ANALYSIS {
    if (this == &other) return;
    common::SharedMutex* first = &mu_;
    common::SharedMutex* second = &other.mu_;
    if (std::less<>()(second, first)) std::swap(first, second);
    common::WriterLock a(*first);
    common::WriterLock b(*second);
    std::swap(state_, other.state_);
    std::swap(pass_, other.pass_);
  }

  // One window for the whole source.

  // A copy of the window.
  Window Last() const requires(!kKeyed) {
    common::ReaderLock lock(mu_);
    return state_;
  }

  // True when every place of the window holds a sample.
  bool Full() const requires(!kKeyed) {
    common::ReaderLock lock(mu_);
    return std::all_of(state_.begin(), state_.end(), [](const auto& s) { return s.has_value(); });
  }

  // `f(window)` under the shared side; returns what `f` returns.
  template <class F>
  decltype(auto) Read(F&& f) const requires(!kKeyed) {
    common::ReaderLock lock(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // A window per key.

  // A copy of every window, by key.
  auto Copy() const requires kKeyed {
    std::map<typename detail::WindowPerKey<Source, Window>::Key, Window> out;
    common::ReaderLock lock(mu_);
    for (const auto& [key, e] : state_) out.emplace_hint(out.end(), key, e.window);
    return out;
  }

  // `f(key, window)` for every key in order, all under one hold of the
  // shared side.
  template <class F>
  void ForEach(F&& f) const requires kKeyed {
    common::ReaderLock lock(mu_);
    for (const auto& [key, e] : state_) f(key, std::as_const(e.window));
  }

 private:
  using State = typename std::conditional_t<kKeyed, detail::WindowPerKey<Source, Window>,
                                            detail::OneWindow<Window>>::type;

  void rollIn(Window& window, Sample&& next) AGENT_REQUIRES(mu_) {
    if constexpr (requires(Source & s, const Sample& x) { s.Supersedes(x, x); }) {
      if (window[0] && !source_.Supersedes(*window[0], next)) return;
    }
    if constexpr (requires(Source & s, Window & w, Sample & x) { s.Carry(w, x); }) {
      source_.Carry(window, next);
    }
    for (size_t i = Depth - 1; i > 0; --i) window[i] = std::move(window[i - 1]);
    window[0] = std::move(next);
  }

  template <class Pass>
  void rollInPass(Pass& samples) AGENT_REQUIRES(mu_) {
    const uint64_t pass = ++pass_;
    size_t current = 0;
    for (auto& sample : samples) {
      auto& e = state_.try_emplace(source_.KeyOf(sample)).first->second;
      if (e.seen != pass) ++current;
      e.seen = pass;
      rollIn(e.window, std::move(sample));
    }
    // Only a pass that lost a key walks the whole map.
    if (state_.size() != current) {
      std::erase_if(state_, [pass](const auto& kv) { return kv.second.seen != pass; });
    }
  }

  mutable common::SharedMutex mu_;
  Source source_;
  State state_ AGENT_GUARDED_BY(mu_) = {};
  uint64_t pass_ AGENT_GUARDED_BY(mu_) = 0;
};

}  // namespace agent::funcs
