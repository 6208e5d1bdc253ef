#pragma once
// PreparedWeights holds a model's weights in the forms its kernels read (8-bit rows with their scales,
// bfloat16 or float32 matrices), converted from weights.safetensors once and kept in a file of prepared
// weights that later loads map read-only. Such a load converts nothing, reads only the arrays it uses,
// and shares their pages with every other process that maps the same file.
//
// The file lies beside the weights ("<weights stem>.<form>.prepared"), or under the user's cache folder
// when the model's folder cannot be written. It records the weights it came from (their size,
// modification time and a digest of their header and of samples of their data), the form (the
// precisions asked for) and the layout version; a file that differs in any of them, or is damaged, is
// never used: its arrays are converted again and the file replaced. Files are written whole under a
// temporary name of their own and renamed into place, so a reader sees a whole file or none, and two
// processes preparing the same model at once both succeed.
//
// One loader uses one PreparedWeights (not thread-safe); the buffers it hands out keep their storage
// alive on their own and may be read from any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine-support/kernels/Float16.h"
#include "engine-support/kernels/MatrixProduct.h"
#include "engine-support/kernels/WeightBuffer.h"
#include "engine-support/runtime/SafetensorsFile.h"

namespace quorvane::runtime {

class PreparedWeights {
 public:
  // Maps the prepared file of `form` (letters, digits and "-" only) made from `weights`, when one
  // matches them, beside the weights or in the cache folder.
  PreparedWeights(const SafetensorsFile& weights, std::string form);
  PreparedWeights(const PreparedWeights&) = delete;
  PreparedWeights& operator=(const PreparedWeights&) = delete;

  // The named array of `count` elements (float, int8_t, kernels::BFloat16 or Float16): the prepared
  // file's, else the one `make` returns, which save() then writes. Requires: make returns count elements
  // (throws std::logic_error otherwise).
  template <typename T>
  kernels::WeightBuffer<T> array(const std::string& name, size_t count, const std::function<std::vector<T>()>& make) {
    auto [bytes, owner] = bytesOf(name, dtypeOf<T>(), count * sizeof(T), [&] {
      auto made = std::make_shared<std::vector<T>>(make());
      if (made->size() != count) throw std::logic_error("prepared array " + name + " has the wrong size");
      return std::pair(std::as_bytes(std::span<const T>(*made)), std::shared_ptr<const void>(made));
    });
    return {std::span(reinterpret_cast<const T*>(bytes.data()), count), std::move(owner)};
  }

  // Writes the prepared file when any array had to be made, beside the weights or else in the cache
  // folder. A file that cannot be written anywhere is logged and skipped: the next load converts again.
  void save();

  // Where the prepared file of `form` for `weights` lies: beside them, and in the cache folder.
  static std::filesystem::path besideWeights(const std::filesystem::path& weights, const std::string& form);
  static std::filesystem::path inCache(const std::filesystem::path& weights, const std::string& form);

 private:
  struct Entry {
    std::string name;
    SafetensorsDtype dtype;
    std::span<const std::byte> bytes;
    std::shared_ptr<const void> owner;
  };
  using Made = std::pair<std::span<const std::byte>, std::shared_ptr<const void>>;

  template <typename T>
  static constexpr SafetensorsDtype dtypeOf() {
    if constexpr (std::is_same_v<T, float>) return SafetensorsDtype::f32;
    else if constexpr (std::is_same_v<T, int8_t>) return SafetensorsDtype::i8;
    else if constexpr (std::is_same_v<T, kernels::BFloat16>) return SafetensorsDtype::bf16;
    else {
      static_assert(std::is_same_v<T, Float16>, "prepared arrays hold float, int8_t, BFloat16 or Float16");
      return SafetensorsDtype::f16;
    }
  }

  Made bytesOf(const std::string& name, SafetensorsDtype dtype, size_t size, const std::function<Made()>& make);
  void openPrepared(const std::filesystem::path& file);
  void write(const std::filesystem::path& file) const;

  std::filesystem::path weightsPath_;
  std::string form_;
  std::string identity_;  // of the weights the arrays come from
  std::shared_ptr<const SafetensorsFile> prepared_;
  std::vector<Entry> entries_;  // every array handed out, in order
  bool madeAny_ = false;
};

}  // namespace quorvane::runtime
