// Fuzzes the tokenizer. The first byte picks what the rest is: a tokenizer.json to load and use, text to
// encode with a small Whisper-style tokenizer (valid UTF-8 must come back unchanged from decoding), or
// token ids (4 bytes each) to decode and split into words.
#include <unicode/utf8.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "engine/text/BPETokenizer.h"
#include "engine/text/WhisperTokenizer.h"

using nlohmann::json;

namespace {

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others for U+0100 onwards.
std::vector<std::string> byteSymbols() {
  std::vector<std::string> symbols(256);
  int next = 256;
  for (int byte = 0; byte < 256; ++byte) {
    bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
    int codePoint = printable ? byte : next++;
    symbols[byte] = codePoint < 0x80 ? std::string(1, static_cast<char>(codePoint))
                                     : std::string{static_cast<char>(0xC0 | (codePoint >> 6)),
                                                   static_cast<char>(0x80 | (codePoint & 0x3F))};
  }
  return symbols;
}

// 256 byte tokens, a few merges, and the special tokens Whisper's ids place after the text vocabulary.
std::string smallTokenizerJson() {
  json vocab = json::object();
  std::vector<std::string> symbols = byteSymbols();
  for (int byte = 0; byte < 256; ++byte) vocab[symbols[byte]] = byte;
  const char* merges[][2] = {{"Ġ", "t"}, {"h", "e"}, {"Ġt", "he"}, {"i", "n"}, {"Ġ", "a"}, {"e", "r"}, {"Ã", "¤"}};
  json mergeList = json::array();
  int id = 256;
  for (const auto& merge : merges) {
    vocab[std::string(merge[0]) + merge[1]] = id++;
    mergeList.push_back(std::string(merge[0]) + " " + merge[1]);
  }
  const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|zh|>", "<|ja|>",
                            "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                            "<|nospeech|>", "<|notimestamps|>", "<|0.00|>", "<|0.02|>"};
  json added = json::array();
  id = 50257;
  for (const char* special : specials) added.push_back({{"id", id++}, {"content", special}, {"special", true}});
  return json{{"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}}}.dump();
}

const veltran::WhisperTokenizerWrapper& smallTokenizer() {
  static const veltran::WhisperTokenizerWrapper tokenizer(
      veltran::BPETokenizer::fromJSON(smallTokenizerJson(), "small tokenizer"), std::nullopt);
  return tokenizer;
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t position = 0; position < length;) {
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    if (c < 0) return false;
  }
  return true;
}

void useLoadedTokenizer(std::string_view tokenizerJson) {
  veltran::WhisperTokenizerWrapper tokenizer(veltran::BPETokenizer::fromJSON(tokenizerJson, "tokenizer.json"),
                                             std::nullopt);
  std::vector<int> ids = tokenizer.encode("<|startoftranscript|><|en|> Hello there, wörld! 日本語 123");
  tokenizer.decode(ids);
  tokenizer.splitToWordTokens(ids);
  for (int id : ids) tokenizer.convertIdToToken(id);
}

void encodeText(std::string_view text) {
  const auto& tokenizer = smallTokenizer();
  std::vector<int> ids = tokenizer.encode(text);
  std::string decoded = tokenizer.decode(ids);
  if (isValidUtf8(text) && decoded != text) __builtin_trap();  // byte-level BPE loses nothing
  tokenizer.splitToWordTokens(ids);
}

void decodeIds(std::string_view bytes) {
  std::vector<int> ids(bytes.size() / sizeof(int));
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(int));
  const auto& tokenizer = smallTokenizer();
  tokenizer.decode(ids);
  tokenizer.splitTokensOnUnicode(ids);
  tokenizer.splitTokensOnSpaces(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzzsupport::asText(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: useLoadedTokenizer(rest); break;
      case 1: encodeText(rest); break;
      default: decodeIds(rest); break;
    }
  } catch (const std::exception&) {
    // A malformed tokenizer.json is refused with an error naming what is wrong.
  }
  return 0;
}
