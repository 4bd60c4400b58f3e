// A fresh process sample store for tests that reach the stores through the
// process's own names (the local API, the samplers): for the object's life
// the store is empty, and afterwards it holds again what it held before.
#pragma once

namespace agent::funcs::fixture {

template <class Store>
class FreshStore {
 public:
  explicit FreshStore(Store& store) : store_(store) { store_.Swap(held_); }
  ~FreshStore() { store_.Swap(held_); }
  FreshStore(const FreshStore&) = delete;
  FreshStore& operator=(const FreshStore&) = delete;

 private:
  Store held_;
  Store& store_;
};

}  // namespace agent::funcs::fixture
