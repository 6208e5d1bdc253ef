/*
 * Checks what the Whisper wrapper adds to the BPE tokenizer: special and language token ids,
 * prompt text, splitting ids into words, and telling languages written without spaces. Several
 * splitting tests join the token groups again and compare them with the ids that went in, so a
 * lost, doubled or reordered token shows. The real vocabularies, multilingual and English-only,
 * are kept in function-local statics; tiny JSON ones are used where tokens have to be missing.
 */
#include "engine/text/WhisperTokenizer.h"

#include <gtest/gtest.h>

#include "support/TokenizerTestData.h"

namespace veltran {
namespace {

using Ids = std::vector<int>;

// Loaded on first use only: each test runs in a process of its own.
const WhisperTokenizerWrapper& whisperTokenizer(bool englishOnly = false) {
  auto load = [](bool english) {
    return WhisperTokenizerWrapper(BPETokenizer::fromFile(tokenizer_test_data::whisperTokenizerJson(english)),
                                   std::nullopt);
  };
  if (englishOnly) {
    // A static in each branch means the English-only file is read only by a test that asks for it.
    static const WhisperTokenizerWrapper english = load(true);
    return english;
  }
  static const WhisperTokenizerWrapper multilingual = load(false);
  return multilingual;
}

// Looks in the multilingual vocabulary only. The token must exist there, in the vocabulary's own
// spelling with "Ġ" for a leading space, because the optional is dereferenced without a check.
int idOf(const std::string& token) { return *whisperTokenizer().convertTokenToId(token); }

Ids concat(const std::vector<Ids>& parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(WhisperTokenizerTest, findsTheSpecialAndLanguageTokensOfBothVocabularies) {
  const SpecialTokens multilingual{50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220};
  // Each id is one lower than its multilingual counterpart except the last, 220, which both share.
  const SpecialTokens english{50256, 50258, 50361, 50362, 50256, 50360, 50257, 50363, 50358, 50357, 220};
  EXPECT_EQ(whisperTokenizer(false).specialTokens(), multilingual);
  EXPECT_EQ(whisperTokenizer(true).specialTokens(), english);
  for (bool englishOnly : {false, true}) {
    const auto& languages = whisperTokenizer(englishOnly).allLanguageTokens();
    // The language ids form one unbroken block: 99 entries, both ends inside and both neighbours
    // outside. For the multilingual vocabulary that is 50259 to 50357, and 50358 already belongs
    // to another special token.
    int first = englishOnly ? 50258 : 50259;
    EXPECT_EQ(languages.size(), 99u);
    EXPECT_TRUE(languages.contains(first) && languages.contains(first + 98));
    EXPECT_FALSE(languages.contains(first - 1) || languages.contains(first + 99));
  }
  EXPECT_EQ(whisperTokenizer().convertTokenToId("<|ja|>"), 50266);
  // Timestamps rise in steps of 0.02 seconds, so 30.00 lies 1500 ids above 50364, the id of
  // <|0.00|>.
  EXPECT_EQ(whisperTokenizer().convertTokenToId("<|30.00|>"), 51864);
}

TEST(WhisperTokenizerTest, promptTextIsTrimmedReadAfterASpaceAndHoldsNoSpecialTokens) {
  const auto& tokenizer = whisperTokenizer();
  const Ids expected = tokenizer.encode(" Veltran speaks");
  EXPECT_EQ(promptTokens(tokenizer, "  Veltran speaks\n"), expected);
  // The space put in front of the prompt is cut off from the word by <|en|>, so it is encoded
  // alone and "Veltran speaks" without one. The result therefore differs from the ids expected
  // above.
  EXPECT_EQ(promptTokens(tokenizer, "<|en|>Veltran speaks<|0.00|>"),
            concat({tokenizer.encode(" "), tokenizer.encode("Veltran speaks")}))
      << "the special tokens' ids are left out, the text around them stays";
}

TEST(WhisperTokenizerTest, fallsBackWhenTheVocabularyLacksTokenTexts) {
  auto none = BPETokenizer::fromJSON(R"({"model": {"vocab": {"a": 0}, "merges": []}})", "none.json");
  WhisperTokenizerWrapper bare(none, "/models/x");
  // With no special token text to find, the fields keep their default values.
  EXPECT_EQ(bare.specialTokens(), SpecialTokens{});
  EXPECT_TRUE(bare.allLanguageTokens().empty());
  EXPECT_EQ(bare.tokenizerFolder(), std::filesystem::path("/models/x"));

  // Only language tokens the vocabulary has, and only above specialTokenBegin, count.
  auto some = BPETokenizer::fromJSON(R"({"added_tokens": [{"id": 10, "content": "<|endoftext|>"},
      {"id": 11, "content": "<|en|>"}, {"id": 12, "content": "<|fr|>"}, {"id": 5, "content": "<|de|>"}],
      "model": {"vocab": {"a": 0}, "merges": []}})", "some.json");
  WhisperTokenizerWrapper partial(some, std::nullopt);
  // <|de|> is in the vocabulary, but its id 5 lies below specialTokenBegin, which is 10 here, so
  // it is left out.
  EXPECT_EQ(partial.allLanguageTokens(), (std::unordered_set<int>{11, 12}));
  EXPECT_EQ(partial.specialTokens().specialTokenBegin, 10);
  EXPECT_EQ(partial.specialTokens().englishToken, 11);
  // This vocabulary has no such token, so the default stays, even though it lies far above the ids
  // in use.
  EXPECT_EQ(partial.specialTokens().noSpeechToken, 50362);
}

TEST(WhisperTokenizerTest, splitsOnSpacesAndPunctuation) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {" Hello, world!", {" Hello", ",", " world", "!"}},
      {" I don't know.", {" I", " don't", " know", "."}},
      {" well-known", {" well", "-known"}},
      {"<|startoftranscript|><|en|> Hi there<|0.00|>", {"<|startoftranscript|>", "<|en|>", " Hi", " there", "<|0.00|>"}},
      {"", {}},
  };
  const auto& tokenizer = whisperTokenizer();
  for (const auto& c : cases) {
    Ids ids = tokenizer.encode(c.text);
    WordTokens split = tokenizer.splitToWordTokens(ids);
    EXPECT_EQ(split.words, c.words) << c.text;
    // Words and token groups run in parallel, one group per word.
    ASSERT_EQ(split.wordTokens.size(), split.words.size());
    EXPECT_EQ(concat(split.wordTokens), ids) << c.text;
  }
  // The second half of a contraction joins the word before it, ids included.
  WordTokens contraction = tokenizer.splitToWordTokens(tokenizer.encode(" don't"));
  EXPECT_EQ(contraction.wordTokens, (std::vector<Ids>{{idOf("Ġdon"), idOf("'t")}}));
}

TEST(WhisperTokenizerTest, keepsCharactersSpreadOverSeveralTokensTogether) {
  const auto& tokenizer = whisperTokenizer();
  int a = idOf("a"), leadByte = idOf("Ã"), trailByte = idOf("©"), invalidByte = idOf("ÿ");  // é = C3 A9
  // The lead byte alone decodes to no whole character, so it is held until the trail byte
  // completes "é"; both ids then form one group.
  WordTokens split = tokenizer.splitTokensOnUnicode(Ids{a, leadByte, trailByte, a});
  EXPECT_EQ(split.words, (std::vector<std::string>{"a", "é", "a"}));
  EXPECT_EQ(split.wordTokens, (std::vector<Ids>{{a}, {leadByte, trailByte}, {a}}));

  // A byte that is invalid wherever it stands closes at once, and the words after it are kept.
  Ids hello = tokenizer.encode(" Hello"), world = tokenizer.encode(" world");
  // The token "ÿ" stands for the byte FF, which occurs nowhere in valid UTF-8, so waiting for more
  // tokens could never complete it.
  split = tokenizer.splitTokensOnUnicode(concat({hello, {invalidByte}, world}));
  EXPECT_EQ(split.words, (std::vector<std::string>{" Hello", "\uFFFD", " world"}));
  // Splitting into words goes a step further: the replacement character has no space before it and
  // joins " Hello", while " world" starts a new word.
  EXPECT_EQ(tokenizer.splitToWordTokens(concat({hello, {invalidByte}, world})).words,
            (std::vector<std::string>{" Hello\uFFFD", " world"}));
  // A character cut off at the end reads U+FFFD, as it does in the full text.
  EXPECT_EQ(tokenizer.splitTokensOnUnicode(concat({hello, {leadByte}})).words,
            (std::vector<std::string>{" Hello", "\uFFFD"}));
}

TEST(WhisperTokenizerTest, splitsJapaneseAtCharacterBoundariesOnly) {
  const std::string text = "今日は鬱陶しい天気ですね、饂飩を食べよう。";
  const auto& tokenizer = whisperTokenizer();
  Ids ids = tokenizer.encode(text);
  WordTokens split = tokenizer.splitToWordTokens(ids);
  // A single word would mean the text was treated like one in a spaced language and never split.
  ASSERT_GT(split.words.size(), 1u);
  std::string joined;
  bool sawMultiTokenCharacter = false;
  for (size_t i = 0; i < split.words.size(); ++i) {
    const Ids& word = split.wordTokens[i];
    joined += split.words[i];
    EXPECT_EQ(split.words[i], tokenizer.decode(word));
    EXPECT_EQ(split.words[i].find("\uFFFD"), std::string::npos) << i;
    // Each word is the shortest run of tokens that decodes to whole characters.
    for (size_t length = 1; length < word.size(); ++length)
      EXPECT_NE(tokenizer.decode(std::span(word).first(length)).find("\uFFFD"), std::string::npos) << i;
    // Remembers whether some character needed several tokens; without one, the inner loop above
    // would have checked nothing.
    sawMultiTokenCharacter |= word.size() > 1;
  }
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(sawMultiTokenCharacter);
  EXPECT_EQ(concat(split.wordTokens), ids);
}

TEST(WhisperTokenizerTest, recognisesLanguagesWrittenWithoutSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"こんにちは、世界。今日は良い天気です。", "ja"}, {"你好，世界。今天天气很好。", "zh"},
      {"สวัสดีครับ วันนี้อากาศดี", "th"},          {"ສະບາຍດີ ມື້ນີ້ອາກາດດີ", "lo"},
      {"မင်္ဂလာပါ ဒီနေ့ ရာသီဥတု ကောင်းတယ်", "my"},
  };
  for (const auto& [text, language] : cases) EXPECT_EQ(dominantLanguage(text), language) << text;
  for (const std::string text : {"The weather is lovely today, isn't it?", "Привет, как дела?", ""}) {
    std::string language = dominantLanguage(text);
    // Which language is answered for these texts is left open, the empty one included; it only
    // must not be one written without spaces.
    for (std::string_view unspaced : {"zh", "ja", "th", "lo", "my", "yue"}) EXPECT_NE(language, unspaced) << text;
  }
}

}  // namespace
}  // namespace veltran
