/*
 * Splits token sequences into words and resolves the special token ids that decoding relies on.
 * The wrapper's constructor looks those ids up once, and the splits later compare against them. A
 * split first guesses the language from the text ids alone, by counting letters per script and
 * asking the detector only when no counted script wins. Ids are then grouped until each group
 * decodes to whole characters; for spaced languages these groups are merged further into words.
 * Prompt encoding uses the same special token boundary to keep only text ids.
 */
#include "engine/text/WhisperTokenizer.h"

#include "engine/common/Constants.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#ifdef VELTRAN_HAVE_CLD2
#include <cld2/public/compact_lang_det.h>
#endif

namespace veltran {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Languages written without spaces between words, whose words are split at character boundaries.
constexpr std::array<std::string_view, 6> kUnspacedLanguages = {"zh", "ja", "th", "lo", "my", "yue"};

// Ill-formed bytes do not stop the walk: U8_NEXT yields a negative value for them, so callers must
// expect entries below zero.
std::vector<UChar32> codePoints(std::string_view text) {
  std::vector<UChar32> result;
  int32_t position = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (position < length) {
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    result.push_back(c);
  }
  return result;
}

// True when the text, trimmed of space separators and tabs at both ends, is one punctuation character.
bool isLonePunctuation(std::string_view text) {
  auto isTrimmed = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  std::vector<UChar32> characters = codePoints(text);
  auto first = std::find_if_not(characters.begin(), characters.end(), isTrimmed);
  // The backward search stops at `first`, so blank text gives an empty range and a length of 0,
  // and the test below never dereferences the end iterator.
  auto last = std::find_if_not(characters.rbegin(), std::make_reverse_iterator(first), isTrimmed).base();
  return last - first == 1 && u_ispunct(*first);
}

// Without CLD2 compiled in, the answer is "und", which is not among the unspaced languages and so
// leads to the split on spaces.
std::string detectedLanguage(std::string_view text) {
#ifdef VELTRAN_HAVE_CLD2
  bool reliable = false;
  CLD2::Language language = CLD2::DetectLanguage(text.data(), static_cast<int>(text.size()), true, &reliable);
  if (language != CLD2::UNKNOWN_LANGUAGE) return CLD2::LanguageCode(language);
#endif
  return "und";
}

}  // namespace

// Counts letters only, so digits, punctuation and ill-formed bytes carry no weight. A script must
// strictly outnumber the other letters: 5 Han against 4 Latin letters gives "zh", 5 against 5 goes
// to the detector, as does text without letters.
std::string dominantLanguage(std::string_view text) {
  int han = 0, kana = 0, thai = 0, lao = 0, myanmar = 0, otherLetters = 0;
  for (UChar32 c : codePoints(text)) {
    if (c < 0 || !u_isalpha(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
      case USCRIPT_HAN: ++han; break;
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA: ++kana; break;
      case USCRIPT_THAI: ++thai; break;
      case USCRIPT_LAO: ++lao; break;
      case USCRIPT_MYANMAR: ++myanmar; break;
      default: ++otherLetters; break;
    }
  }
  // Han and kana are counted together because Japanese mixes them; a single kana turns the whole
  // count into "ja". With 6 Han and 1 kana the entry is 7, "ja".
  const std::array<std::pair<int, std::string_view>, 4> scripts = {
      {{han + kana, kana > 0 ? "ja" : "zh"}, {thai, "th"}, {lao, "lo"}, {myanmar, "my"}}};
  auto dominant = std::max_element(scripts.begin(), scripts.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (dominant->first > otherLetters) return std::string(dominant->second);
  return detectedLanguage(text);
}

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const BPETokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> at)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(at)) {
  // `tokenizer` must not be null, since the lookups below dereference it. The end token and the
  // start of the special range come from the same text, so they share one id and the end token
  // itself counts as special.
  const SpecialTokens fallback;
  auto idOf = [&](std::string_view text, int fallbackId) {
    return tokenizer_->convertTokenToId(text).value_or(fallbackId);
  };
  specialTokens_ = {
      .endToken = idOf("<|endoftext|>", fallback.endToken),
      .englishToken = idOf("<|en|>", fallback.englishToken),
      .noSpeechToken = idOf("<|nospeech|>", fallback.noSpeechToken),
      .noTimestampsToken = idOf("<|notimestamps|>", fallback.noTimestampsToken),
      .specialTokenBegin = idOf("<|endoftext|>", fallback.specialTokenBegin),
      .startOfPreviousToken = idOf("<|startofprev|>", fallback.startOfPreviousToken),
      .startOfTranscriptToken = idOf("<|startoftranscript|>", fallback.startOfTranscriptToken),
      .timeTokenBegin = idOf("<|0.00|>", fallback.timeTokenBegin),
      .transcribeToken = idOf("<|transcribe|>", fallback.transcribeToken),
      .translateToken = idOf("<|translate|>", fallback.translateToken),
      .whitespaceToken = idOf(" ", fallback.whitespaceToken),
  };
  for (const std::string& code : Constants::languageTokenCodes()) {
    auto id = tokenizer_->convertTokenToId("<|" + code + "|>");
    // A language code the vocabulary lacks is skipped, with no fallback id, and an id in the text
    // range is not taken for a language token.
    if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
  }
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(std::span<const int> tokenIds) const {
  std::vector<int> textIds;
  std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(textIds),
               [&](int id) { return id < specialTokens_.specialTokenBegin; });
  // The language is judged without special ids, because their rendered text, such as "<|en|>",
  // would add Latin letters to the count. The split itself still receives the full sequence.
  std::string language = dominantLanguage(decode(textIds));
  bool unspaced = std::find(kUnspacedLanguages.begin(), kUnspacedLanguages.end(), language) != kUnspacedLanguages.end();
  return unspaced ? splitTokensOnUnicode(tokenIds) : splitTokensOnSpaces(tokenIds);
}

// A group of ids is closed once it decodes to whole characters: either no U+FFFD, or its first U+FFFD is
// one the full text has too at that place (bytes that are invalid in any context).
WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(std::span<const int> tokenIds) const {
  // For a three-byte character spread over two tokens, the first alone decodes to U+FFFD where the
  // full text has the real character, so the group stays open; the second id completes it and
  // closes the group.
  const std::string fullText = decode(tokenIds);
  WordTokens result;
  std::vector<int> group;
  size_t groupOffset = 0;  // where the open group's text starts in the full text
  for (int id : tokenIds) {
    group.push_back(id);
    std::string text = decode(group);
    size_t replacement = text.find(kReplacementCharacter);
    // The offset is capped at the text's size because compare throws for a start position beyond
    // the end.
    bool whole = replacement == std::string::npos ||
                 fullText.compare(std::min(fullText.size(), groupOffset + replacement),
                                  kReplacementCharacter.size(), kReplacementCharacter) == 0;
    if (!whole) continue;
    // Offsets count bytes, not characters, and advance only when a group closes. The size must be
    // added before the text is moved away.
    groupOffset += text.size();
    result.words.push_back(std::move(text));
    result.wordTokens.push_back(std::move(group));
    // The vector was just moved from; clearing it gives it a known empty state before the next id
    // is added.
    group.clear();
  }
  return result;
}

// Glues each subword to the word before it unless it starts a new one. The pieces " don", "'", "t"
// become " don" and "'t": the lone mark opens a word, and "t", having no leading space, joins it.
WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(std::span<const int> tokenIds) const {
  WordTokens subwords = splitTokensOnUnicode(tokenIds);
  WordTokens result;
  for (size_t i = 0; i < subwords.words.size(); ++i) {
    const std::string& subword = subwords.words[i];
    // Each group holds at least one id, so front() is valid. The ids may be moved out below
    // because `subwords` is local and each group is visited once.
    std::vector<int>& ids = subwords.wordTokens[i];
    bool startsWord = result.words.empty() || ids.front() >= specialTokens_.specialTokenBegin ||
                      subword.starts_with(' ') || isLonePunctuation(subword);
    if (startsWord) {
      result.words.push_back(subword);
      result.wordTokens.push_back(std::move(ids));
    } else {
      result.words.back() += subword;
      result.wordTokens.back().insert(result.wordTokens.back().end(), ids.begin(), ids.end());
    }
  }
  return result;
}

// Blank text is still encoded as a single space. For "  hi \n" the first kept index is 2 and the
// last 3, giving length 2 and the encoded text " hi".
std::vector<int> promptTokens(const WhisperTokenizer& tokenizer, std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n";
  const size_t first = text.find_first_not_of(kSpaces);
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
  std::vector<int> tokens = tokenizer.encode(" " + std::string(trimmed));
  std::erase_if(tokens, [&](int token) { return token >= tokenizer.specialTokens().specialTokenBegin; });
  return tokens;
}

}  // namespace veltran
