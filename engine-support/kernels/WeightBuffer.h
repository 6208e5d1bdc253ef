#pragma once
// WeightBuffer holds a model's read-only weight elements, either owned (made at load) or lying in a file
// mapped read-only (prepared weights, shared with every process that maps the same file). It is a span
// with a shared owner that keeps the storage alive; copies share the elements. Immutable; any number of
// threads may read it.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quorvane::kernels {

template <typename T>
class WeightBuffer {
 public:
  WeightBuffer() = default;
  // Takes the values over.
  WeightBuffer(std::vector<T> values) {  // NOLINT(google-explicit-constructor): a vector is a buffer
    auto owned = std::make_shared<const std::vector<T>>(std::move(values));
    view_ = std::span<const T>(*owned);
    owner_ = std::move(owned);
  }
  // Elements that `owner` keeps alive (a mapping, a vector).
  WeightBuffer(std::span<const T> view, std::shared_ptr<const void> owner) : owner_(std::move(owner)), view_(view) {}

  const T* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T& operator[](size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  std::span<const T> span() const { return view_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const T> view_;
};

}  // namespace quorvane::kernels
