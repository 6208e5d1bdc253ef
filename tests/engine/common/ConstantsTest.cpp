/*
 * Pins the language tables and punctuation sets to exact sizes and sample entries, so an edit that
 * drops, duplicates or reorders one fails here. The tests share no state; the name table, the code
 * set and the ordered code list are checked against fixed values, and the list also against the
 * set.
 */
#include "engine/common/Constants.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

namespace veltran {
namespace {

// Counts code points, not bytes: “ is three bytes in UTF-8 but counts as one.
int32_t codePoints(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return unicode.countChar32();
}

TEST(ConstantsTest, LanguageTableHasNamesAliasesAndDistinctCodes) {
  const auto& languages = Constants::languages();
  EXPECT_EQ(languages.size(), 112u);
  const std::pair<const char*, const char*> entries[] = {
      {"english", "en"},   {"haitian creole", "ht"}, {"hawaiian", "haw"}, {"cantonese", "yue"},
      {"javanese", "jw"},  {"mandarin", "zh"},       {"burmese", "my"},   {"valencian", "ca"},
      {"moldovan", "ro"},  {"castilian", "es"},      {"letzeburgesch", "lb"}, {"sinhalese", "si"}};
  for (const auto& [name, code] : entries) EXPECT_EQ(languages.at(name), code) << name;

  // Names outnumber codes, 112 to 100, because aliases share a code, as "mandarin" gives "zh"; an
  // alias must not appear as a code itself.
  const auto& codes = Constants::languageCodes();
  EXPECT_EQ(codes.size(), 100u);
  EXPECT_TRUE(codes.count("haw"));
  EXPECT_TRUE(codes.count("yue"));
  EXPECT_FALSE(codes.count("mandarin"));
}

TEST(ConstantsTest, LanguageTokenCodesFollowTheTokenOrder) {
  const auto& ordered = Constants::languageTokenCodes();
  EXPECT_EQ(std::set<std::string>(ordered.begin(), ordered.end()), Constants::languageCodes());
  // The set comparison ignores repeats, so the size rules them out; stopping here also keeps index
  // 99 below in range.
  ASSERT_EQ(ordered.size(), 100u);
  const std::pair<size_t, const char*> positions[] = {{0, "en"}, {1, "zh"}, {2, "de"}, {49, "mk"},
                                                      {50, "br"}, {93, "haw"}, {98, "su"}, {99, "yue"}};
  for (const auto& [index, code] : positions) EXPECT_EQ(ordered[index], code) << index;
}

TEST(ConstantsTest, LanguageCodesComeFromCodesAndNamesInAnyCase) {
  // Unknown and empty input give no code instead of a default language.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"de", "de"}, {"DE", "de"}, {"German", "de"}, {"castilian", "es"}, {"klingon", std::nullopt}, {"", std::nullopt}};
  for (const auto& [given, code] : cases) EXPECT_EQ(Constants::languageCode(given), code) << given;
}

TEST(ConstantsTest, PunctuationSetsHoldTheirCharacters) {
  // Nine characters here take 13 bytes, so size() would not do.
  EXPECT_EQ(codePoints(Constants::defaultPrependPunctuations), 9);
  EXPECT_EQ(Constants::defaultPrependPunctuations, "\"'“¡¿([{-");
  // Seventeen characters, the ideographic comma last.
  EXPECT_EQ(codePoints(Constants::defaultAppendPunctuations), 17);
  EXPECT_EQ(Constants::defaultAppendPunctuations, "\"'.。,，!！?？:：”)]}、");
  EXPECT_EQ(Constants::specialTokenCharacters, "<|>");
}

}  // namespace
}  // namespace veltran
