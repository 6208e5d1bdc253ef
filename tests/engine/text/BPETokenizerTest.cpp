/*
 * Checks a byte-level BPE tokenizer with two kinds of vocabulary. With the full Whisper one, ids
 * are compared with a reference encoder or with fixed numbers and decoded back to text; that
 * tokenizer is loaded once per process and shared, so its word cache carries over between tests
 * run together. With a vocabulary of a few entries, built as JSON text, the merges and the compact
 * file can be worked out by hand. Tests that write to disk use a temporary folder named after the
 * process id and remove it at the end.
 */
#include "engine/text/BPETokenizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "engine/common/WhisperError.h"
#include "support/TokenizerTestData.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;

// The function-local static is initialised once, even when several threads arrive together, and
// the reference stays valid until the process exits.
const std::shared_ptr<BPETokenizer>& gpt2Tokenizer() {
  static const auto tokenizer = BPETokenizer::fromFile(tokenizer_test_data::whisperTokenizerJson());
  return tokenizer;
}

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

std::vector<std::string> referenceCorpus() {
  return {
      "Hello world",
      " Hello, world! How are you?",
      "I'm sure they'll say it's what we've done, and you'd agree; I'VE SAID 'TIS SO",
      "rock'n'roll ' 's 'll 're 'x don''t",
      "Numbers: 0 7 42 1234567890 3.14159 -12,000.50 1e10 ½ ² ٣ 四",
      "Punctuation!!! ??? ... --- ((()))[]{} @#$%^&*_+=|\\/<>~` \"quoted\"",
      "Accents: café naïve résumé Ångström São Paulo Zürich ŒUVRE ñandú İstanbul",
      "Emoji: 👍 🎉🎉 👩‍👩‍👧 🇫🇷 ❤️ text😀more",
      "中文文本测试，包括标点。日本語のテキスト、カタカナもあります。한국어 문장입니다.",
      "Русский текст и ελληνικά και עברית ו العربية",
      "ภาษาไทย ພາສາລາວ မြန်မာဘာသာ हिन्दी বাংলা",
      "tabs\tand\t\ttabs \t mixed",
      "lines\nand\n\nmore\r\nlines \n next\n",
      "   leading and trailing spaces   ",
      "a" + std::string(300, ' ') + "b" + std::string(57, ' '),
      "no-break\u00a0space\u2003em\u3000ideographic\u2028separator\u0085next",
      "Zero\u200bwidth\u200djoiner\ufeffbom",
      std::string(5000, ' '),
      repeated("supercalifragilistic", 250),
      repeated("The quick brown fox jumps over the lazy dog. ", 200),
      "",
  };
}

// Random strings over the characters where the pattern's alternatives meet: spaces of several kinds,
// apostrophes before contraction letters, letters, digits, marks, symbols, CJK and emoji.
std::vector<std::string> randomCorpus() {
  // The plain space and the apostrophe stand twice among the 32 entries, so each is drawn about
  // once in 16 picks and contractions and runs of spaces turn up often.
  const std::vector<std::string> alphabet = {" ", " ", "  ", "\n", "\t", "\r\n", "\u00a0", "\u3000", "'", "'",
                                             "s", "t", "re", "ll", "d", "ve", "m", "S", "x", "é", "1", "23", "½",
                                             "!", ",", "...", "-", "\u0301", "中", "😀", "👩‍👧", "\u200b"};
  // The fixed seed makes a failing text come back on the next run. How the distributions map the
  // numbers is up to the standard library, which does no harm because the expected ids are
  // computed from the same texts.
  std::mt19937 random(6);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // The length is drawn once, in the loop's initialiser, and counts alphabet entries rather than
    // characters. It is at least 1, so no text is empty.
    for (int length = std::uniform_int_distribution<>(1, 24)(random); length > 0; --length)
      text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    texts.push_back(text);
  }
  return texts;
}

TEST(BPETokenizerTest, agreesWithReferenceEncoderAndRoundTrips) {
  auto corpus = referenceCorpus();
  for (auto& text : randomCorpus()) corpus.push_back(std::move(text));
  const auto expected = tokenizer_test_data::referenceEncode(corpus);
  // Must stop the test on a mismatch, because the loops below index both lists with the same i.
  ASSERT_EQ(expected.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    std::vector<int> ids = gpt2Tokenizer()->encode(corpus[i]);
    // The cut at 80 is in bytes and may split a character; it only keeps the long texts out of the
    // failure message.
    EXPECT_EQ(ids, expected[i]) << "text #" << i << ": " << corpus[i].substr(0, 80);
    EXPECT_EQ(gpt2Tokenizer()->decode(ids), corpus[i]) << "text #" << i;
  }
  // A second pass answers from the word cache and must agree with the first.
  for (size_t i = 0; i < corpus.size(); ++i) EXPECT_EQ(gpt2Tokenizer()->encode(corpus[i]), expected[i]);
}

TEST(BPETokenizerTest, encodesConcurrentlyWhileTheWordCacheFillsAndEmpties) {
  // More distinct words than the cache holds, so it is emptied while other threads read it.
  std::vector<std::string> texts;
  for (int i = 0; i < 25000; ++i) {  // three new words each
    std::string word = " ";
    // Writes i in base 26, lowest digit first, so different numbers give different words: 26 gives
    // " ab" and 27 gives " bb". The size check lets 0 through once, as " a".
    for (int n = i; n > 0 || word.size() == 1; n /= 26) word += static_cast<char>('a' + n % 26);
    // For i = 27 the text is " bbbbing bbed bbs".
    texts.push_back(word + word.substr(1) + "ing" + word + "ed" + word + "s");
  }
  std::vector<std::vector<int>> expected;
  // Computed on one thread before the others start, so the threads are compared with answers that
  // no race can have touched.
  for (const auto& text : texts) expected.push_back(gpt2Tokenizer()->encode(text));
  // One slot per thread: no two threads write the same int, so the counters need neither a lock
  // nor atomics.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while earlier threads are already running;
  // the rest is shared by reference and outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Two laps over the texts in steps of three. Threads 0 and 3 walk the same indices, so the
      // same words are looked up at nearly the same time. As 25000 leaves 1 when divided by 3, the
      // second lap meets other texts than the first: thread 0 goes on from 24999 to 25002, which
      // is text 2.
      for (size_t i = t; i < texts.size() * 2; i += 3)
        mismatches[t] += gpt2Tokenizer()->encode(texts[i % texts.size()]) != expected[i % texts.size()];
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(BPETokenizerTest, addedTokensInTextEncodeToTheirIdsAndDecodeAsText) {
  const auto& tokenizer = gpt2Tokenizer();
  std::vector<int> ids = tokenizer->encode("<|startoftranscript|><|en|><|transcribe|> Hello<|0.00|>");
  // Encoded on its own, so the test does not assume how many ids the word takes. It also shows
  // that text between added tokens is encoded by itself and keeps its leading space.
  std::vector<int> hello = tokenizer->encode(" Hello");
  std::vector<int> expected = {50258, 50259, 50359};
  expected.insert(expected.end(), hello.begin(), hello.end());
  expected.push_back(50364);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(tokenizer->decode(ids), "<|startoftranscript|><|en|><|transcribe|> Hello<|0.00|>");
  // An unfinished added token is ordinary text.
  EXPECT_EQ(tokenizer->decode(tokenizer->encode("<|en")), "<|en");
}

TEST(BPETokenizerTest, decodeReplacesBrokenCharactersAndUnknownIds) {
  const auto& tokenizer = gpt2Tokenizer();
  // "é" is the two bytes C3 A9, each a token of its own in the byte alphabet.
  int leadByte = *tokenizer->convertTokenToId("Ã");
  int trailByte = *tokenizer->convertTokenToId("©");
  int a = *tokenizer->convertTokenToId("a");
  EXPECT_EQ(tokenizer->decode(std::vector{a, leadByte, trailByte}), "aé");
  // A lead byte with nothing after it becomes one replacement character, and so does the stray
  // trail byte below.
  EXPECT_EQ(tokenizer->decode(std::vector{a, leadByte}), "a\uFFFD");
  EXPECT_EQ(tokenizer->decode(std::vector{trailByte, a}), "\uFFFDa");
  // Each unknown id, negative or too large, gives a replacement character of its own; the known
  // ids around them still decode.
  EXPECT_EQ(tokenizer->decode(std::vector{a, -1, 999999, a}), "a\uFFFD\uFFFDa");
  EXPECT_EQ(tokenizer->decode(std::vector<int>{}), "");
}

TEST(BPETokenizerTest, invalidUTF8TextIsEncodedAsReplacementCharacters) {
  const auto& tokenizer = gpt2Tokenizer();
  // FF and FE can start no character, so each is replaced separately, as is the lone C3 at the
  // end. The space after \xfe also ends the escape: a hex digit there would be read as part of it.
  EXPECT_EQ(tokenizer->encode("ab\xff\xfe cd\xC3"), tokenizer->encode("ab\uFFFD\uFFFD cd\uFFFD"));
  // E2 82 begins a three-byte character that the y cuts off, so the two bytes together give a
  // single mark.
  EXPECT_EQ(tokenizer->decode(tokenizer->encode("x\xE2\x82y")), "x\uFFFDy");  // one per maximal subpart
}

TEST(BPETokenizerTest, convertsBetweenTokensAndIds) {
  const auto& tokenizer = gpt2Tokenizer();
  EXPECT_EQ(tokenizer->convertTokenToId("Ġthe"), 262);
  EXPECT_EQ(tokenizer->convertIdToToken(262), "Ġthe");
  EXPECT_EQ(tokenizer->convertTokenToId("<|notimestamps|>"), 50363);
  EXPECT_EQ(tokenizer->convertIdToToken(50363), "<|notimestamps|>");
  EXPECT_EQ(tokenizer->convertTokenToId("no such token"), std::nullopt);
  // Looking up an id outside the vocabulary answers nullopt, where decode would put a replacement
  // character.
  EXPECT_EQ(tokenizer->convertIdToToken(-5), std::nullopt);
  EXPECT_EQ(tokenizer->convertIdToToken(51865), std::nullopt);
}

// A vocabulary small enough to follow by hand: "a b" merges before "ab c".
std::string smallTokenizerJSON(const std::string& merges) {
  // The merges are pasted in as raw JSON, so a caller can choose their spelling or leave one out.
  // The added token takes id 6, right after the vocabulary's 0 to 5.
  return R"({"added_tokens": [{"id": 6, "content": "<|x|>", "special": true}],
             "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "Ġ": 5},
                       "merges": )" + merges + "}}";
}

TEST(BPETokenizerTest, readsBothSpellingsOfMerges) {
  for (const std::string merges : {R"(["a b", "ab c"])", R"([["a", "b"], ["ab", "c"]])"}) {
    auto tokenizer = BPETokenizer::fromJSON(smallTokenizerJSON(merges), "small.json");
    // "abcab" becomes ab c ab by the first merge and abc ab by the second, giving 4 and 3. The
    // added token gives 6, and no merge joins c and a, which stay 2 and 0.
    EXPECT_EQ(tokenizer->encode("abcab<|x|>ca"), (std::vector{4, 3, 6, 2, 0})) << merges;
    // Bytes the vocabulary lacks cannot be encoded and are left out rather than crashing.
    EXPECT_EQ(tokenizer->encode("a z"), (std::vector{0, 5})) << merges;
  }
}

TEST(BPETokenizerTest, rejectsBrokenFilesWithTheProblemNamed) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"model": {"vocab": {"a": 0}, "merges": [)", "not valid JSON"},
      {"[1, 2]", "the top level is not a JSON object"},
      {R"({"added_tokens": []})", "missing \"model\""},
      {R"({"model": {"vocab": [], "merges": []}})", "\"vocab\" has the wrong type"},
      {R"({"model": {"vocab": {"a": 0}}})", "missing \"merges\""},
      {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})", "only \"BPE\" is supported"},
      {R"({"model": {"vocab": {"a": -1}, "merges": []}})", "out of range"},
      {R"({"model": {"vocab": {"a": 2147483647}, "merges": []}})", "out of range"},
      {R"({"model": {"vocab": {"a": "zero"}, "merges": []}})", "is not an integer"},
      // A few entries with a huge id would make the id tables about a gigabyte.
      {R"({"model": {"vocab": {"a": 0, "b": 16777000}, "merges": []}})", "out of range"},
      {R"({"added_tokens": [{"id": 16000000, "content": "<|x|>"}], "model": {"vocab": {"a": 0}, "merges": []}})",
       "out of range"},
      {R"({"model": {"vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})", "uses \"ab\", which model.vocab lacks"},
      {R"({"model": {"vocab": {"a": 0}, "merges": ["a"]}})", "merge 0 is neither"},
      {R"({"model": {"vocab": {"a": 0}, "merges": [["a", 1]]}})", "merge 0 is neither"},
      {R"({"added_tokens": [{"id": 1}], "model": {"vocab": {}, "merges": []}})", "lacks \"id\" or \"content\""},
  };
  for (const auto& c : cases) {
    try {
      BPETokenizer::fromJSON(c.json, "bad.json");
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::tokenizerUnavailable);
      // The name handed to fromJSON must come back in the message, and the case's own text is then
      // looked for as a fragment.
      EXPECT_NE(error.message().find("Invalid tokenizer file bad.json: " ), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
  }
}

TEST(BPETokenizerTest, reportsMissingAndTruncatedFiles) {
  const fs::path folder = fs::temp_directory_path() / ("veltran-bpe-" + std::to_string(getpid()));
  fs::create_directories(folder);
  try {
    BPETokenizer::fromFile(folder / "tokenizer.json");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.message(), "Tokenizer file not found at " + (folder / "tokenizer.json").string());
  }
  std::ifstream full(tokenizer_test_data::whisperTokenizerJson(), std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration; the empty braces
  // are the end-of-stream iterator.
  std::string content((std::istreambuf_iterator<char>(full)), {});
  // The temporary stream is destroyed at the end of the statement, so the half file is flushed and
  // closed before it is loaded.
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << content.substr(0, content.size() / 2);
  try {
    BPETokenizer::fromFile(folder / "tokenizer.json");
    ADD_FAILURE() << "a truncated file was accepted";
  } catch (const WhisperError& error) {
    EXPECT_NE(error.message().find("not valid JSON"), std::string::npos) << error.message();
  }
  fs::remove_all(folder);
}

// A second load reads the compact form the first one left beside the file, and gives the same tokenizer;
// a compact form that is damaged or was made from another tokenizer.json is never used.
TEST(BPETokenizerTest, readsItsCompactFormAndNeverADamagedOrStaleOne) {
  const fs::path folder = fs::temp_directory_path() / ("veltran-bpe-compact-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path json = folder / "tokenizer.json", compact = folder / "tokenizer.prepared";
  auto contentsOf = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The two files disagree on "abc": with both merges it is 4, with the first alone it is 3 and 2.
  // A stale compact form would therefore show in the ids.
  const std::string abThenC = smallTokenizerJSON(R"(["a b", "ab c"])"), abOnly = smallTokenizerJSON(R"(["a b"])");
  auto expectSame = [&](const BPETokenizer& loaded, const BPETokenizer& expected) {
    for (const std::string text : {"abcab<|x|>ca", "cabc b", "bca"}) {
      const auto ids = expected.encode(text);
      EXPECT_EQ(loaded.encode(text), ids) << text;
      EXPECT_EQ(loaded.decode(ids), expected.decode(ids)) << text;
    }
    for (int id : {0, 4, 6}) EXPECT_EQ(loaded.convertIdToToken(id), expected.convertIdToToken(id));
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"intact", [] {}},
      {"cut short", [&] { fs::resize_file(compact, fs::file_size(compact) / 2); }},
      {"one byte changed",  // the low byte of the last merge's result, before the digest: still a valid id
       [&] {
         // Opening for both reading and writing keeps the contents; writing alone would empty the
         // file.
         std::fstream file(compact, std::ios::in | std::ios::out | std::ios::binary);
         const auto at = static_cast<std::streamoff>(fs::file_size(compact) - 12);
         file.seekg(at);
         const char byte = static_cast<char>(file.get());
         // A file stream needs a seek between reading and writing, and get has moved the position
         // on by one.
         file.seekp(at);
         // The last merge yields abc, id 4, and flipping the lowest bit makes it 5, the id of "Ġ".
         file.put(static_cast<char>(byte ^ 1));
       }},
      {"another tokenizer.json", [&] { std::ofstream(json, std::ios::binary) << abOnly; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same JSON and no compact form, since the case before may have
    // left either changed.
    std::ofstream(json, std::ios::binary) << abThenC;
    fs::remove(compact);
    // Loaded only for its side effect, the compact file; the tokenizer itself is dropped.
    BPETokenizer::fromFile(json);
    ASSERT_TRUE(fs::exists(compact));
    c.damage();
    // Taken after the damage and before the next load, to tell whether that load rewrote the file.
    const std::string left = contentsOf(compact);
    // Built from the JSON as it now stands, so in the last case the single-merge tokenizer is the
    // right answer.
    const auto expected = BPETokenizer::fromJSON(contentsOf(json), "expected");
    expectSame(*BPETokenizer::fromFile(json), *expected);
    EXPECT_EQ(contentsOf(compact) == left, std::string(c.name) == "intact");  // used as it is, or replaced
    expectSame(*BPETokenizer::fromFile(json), *expected);  // from the compact form this test's load rewrote
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace veltran
