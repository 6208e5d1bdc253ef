// The text_decoder_prefill kind: a lookup table of the decoder's self-attention keys and values for the
// three prompt positions, indexed by task (0 transcribe, 1 translate) and language token. The table
// stays in the mapped weights file; a prediction copies one [E, 3] slice of each.
#include <cstring>

#include "engine-support/runtime/ModelKinds.h"

namespace quorvane::runtime {
namespace {

constexpr int kTaskCount = 2;
constexpr int kPromptPositions = 3;
const char* const kTask = "task";
const char* const kLanguage = "language";
const char* const kKeyPrefill = "key_cache_prefill";
const char* const kValuePrefill = "value_cache_prefill";

// The constructor settles all that depends on the model description, shapes and dtype included, so
// a prediction has only the two input values to check before it copies. predict() changes no
// member.
class TextDecoderPrefillModel final : public RuntimeModel {
 public:
  explicit TextDecoderPrefillModel(const ModelSource& source) : RuntimeModel(source), weights_(source.weights) {
    // Channels run layer by layer, as in the decoder's caches: 4 layers of width 384 give 1536.
    embedDim_ = source.hyperParameter("n_text_layer") * source.hyperParameter("n_text_state");
    languageBegin_ = source.hyperParameter("language_token_begin");
    languageCount_ = source.hyperParameter("language_count");
    requireInput(source, kTask, {1}, Elements::int32);
    requireInput(source, kLanguage, {1}, Elements::int32);
    requireOutput(source, kKeyPrefill, {1, embedDim_, 1, kPromptPositions}, Elements::anyFloat);
    requireOutput(source, kValuePrefill, {1, embedDim_, 1, kPromptPositions}, Elements::anyFloat);
    // The order of dimensions fixes the row-major layout that slice() computes offsets from: task
    // outermost, then language.
    const std::vector<int64_t> tableShape{kTaskCount, languageCount_, embedDim_, kPromptPositions};
    // require() throws on any other dtype or shape, so each row slice() addresses lies inside the
    // tensor's bytes. The pointers refer into the file object that weights_ holds and must not
    // outlive it.
    keys_ = &weights_->require(kKeyPrefill, SafetensorsDtype::f16, tableShape);
    values_ = &weights_->require(kValuePrefill, SafetensorsDtype::f16, tableShape);
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    const int task = firstInt(*inputs.featureValue(kTask));
    // Tokens become zero-based table indexes: with languageBegin_ 100, token 102 gives 2, and a
    // token below 100 goes negative and is rejected below. The error message adds the offset back
    // to show the caller's value.
    const int language = firstInt(*inputs.featureValue(kLanguage)) - languageBegin_;
    if (task < 0 || task >= kTaskCount)
      throw std::runtime_error("Input feature task holds " + std::to_string(task) + ", expected 0 or 1");
    if (language < 0 || language >= languageCount_)
      throw std::runtime_error("Input feature language holds token " + std::to_string(language + languageBegin_) +
                               ", not one of the model's " + std::to_string(languageCount_) + " language tokens");
    MLFeatureProvider outputs;
    outputs.set(kKeyPrefill, slice(*keys_, kKeyPrefill, task, language));
    outputs.set(kValuePrefill, slice(*values_, kValuePrefill, task, language));
    return outputs;
  }

 private:
  std::shared_ptr<MLMultiArray> slice(const SafetensorsTensor& table, const char* output, int task, int language) const {
    const size_t rowBytes = static_cast<size_t>(embedDim_) * kPromptPositions * sizeof(Float16);
    // With 10 languages, task 1 and language 2 select row 12, which starts 12 × rowBytes into the
    // table.
    const size_t row = static_cast<size_t>(task) * static_cast<size_t>(languageCount_) + static_cast<size_t>(language);
    auto array = makeOutput(output);
    // A row is already in the output's [1, E, 1, 3] order, so 16-bit outputs take the stored bits
    // unchanged.
    if (array->dataType() == MLMultiArrayDataType::float16) {
      std::memcpy(array->dataPointer(), table.bytes.data() + row * rowBytes, rowBytes);
    } else {
      // The table is raw bytes with no alignment promised for Float16, so the row is copied into
      // typed storage before it is widened.
      std::vector<Float16> halves(rowBytes / sizeof(Float16));
      std::memcpy(halves.data(), table.bytes.data() + row * rowBytes, rowBytes);
      std::vector<float> floats(halves.size());
      convertHalfToFloat(halves.data(), floats.data(), halves.size());
      storeFloats(*array, floats.data(), floats.size());
    }
    return array;
  }

  std::shared_ptr<const SafetensorsFile> weights_;  // keeps the table mapped
  const SafetensorsTensor* keys_ = nullptr;
  const SafetensorsTensor* values_ = nullptr;
  int embedDim_ = 0, languageBegin_ = 0, languageCount_ = 0;
};

}  // namespace

std::shared_ptr<MLModel> makeTextDecoderPrefillModel(const ModelSource& source) {
  return std::make_shared<TextDecoderPrefillModel>(source);
}

}  // namespace quorvane::runtime
