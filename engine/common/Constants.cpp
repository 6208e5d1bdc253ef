/*
 * Answers language lookups in both directions from one ordered table of names and codes. The name
 * map, the code list and the code set are function-local statics, built on first call under C++'s
 * thread-safe initialisation and then handed out by reference. The set is filled from the list, so
 * the two hold the same codes. Row order is data here: moving a row can shift a code's position in
 * the list or change which name is reported for it.
 */
#include "engine/common/Constants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace veltran {

namespace {

// Names in the order of the model family's language tokens, then the aliases; the first appearance of
// each code gives the order of the language tokens.
constexpr std::array<std::pair<std::string_view, std::string_view>, 112> kLanguageTable{{
    {"english", "en"}, {"chinese", "zh"}, {"german", "de"}, {"spanish", "es"}, {"russian", "ru"}, {"korean", "ko"},
    {"french", "fr"}, {"japanese", "ja"}, {"portuguese", "pt"}, {"turkish", "tr"}, {"polish", "pl"},
    {"catalan", "ca"}, {"dutch", "nl"}, {"arabic", "ar"}, {"swedish", "sv"}, {"italian", "it"}, {"indonesian", "id"},
    {"hindi", "hi"}, {"finnish", "fi"}, {"vietnamese", "vi"}, {"hebrew", "he"}, {"ukrainian", "uk"}, {"greek", "el"},
    {"malay", "ms"}, {"czech", "cs"}, {"romanian", "ro"}, {"danish", "da"}, {"hungarian", "hu"}, {"tamil", "ta"},
    {"norwegian", "no"}, {"thai", "th"}, {"urdu", "ur"}, {"croatian", "hr"}, {"bulgarian", "bg"},
    {"lithuanian", "lt"}, {"latin", "la"}, {"maori", "mi"}, {"malayalam", "ml"}, {"welsh", "cy"}, {"slovak", "sk"},
    {"telugu", "te"}, {"persian", "fa"}, {"latvian", "lv"}, {"bengali", "bn"}, {"serbian", "sr"},
    {"azerbaijani", "az"}, {"slovenian", "sl"}, {"kannada", "kn"}, {"estonian", "et"}, {"macedonian", "mk"},
    {"breton", "br"}, {"basque", "eu"}, {"icelandic", "is"}, {"armenian", "hy"}, {"nepali", "ne"},
    {"mongolian", "mn"}, {"bosnian", "bs"}, {"kazakh", "kk"}, {"albanian", "sq"}, {"swahili", "sw"},
    {"galician", "gl"}, {"marathi", "mr"}, {"punjabi", "pa"}, {"sinhala", "si"}, {"khmer", "km"}, {"shona", "sn"},
    {"yoruba", "yo"}, {"somali", "so"}, {"afrikaans", "af"}, {"occitan", "oc"}, {"georgian", "ka"},
    {"belarusian", "be"}, {"tajik", "tg"}, {"sindhi", "sd"}, {"gujarati", "gu"}, {"amharic", "am"}, {"yiddish", "yi"},
    {"lao", "lo"}, {"uzbek", "uz"}, {"faroese", "fo"}, {"haitian creole", "ht"}, {"pashto", "ps"}, {"turkmen", "tk"},
    {"nynorsk", "nn"}, {"maltese", "mt"}, {"sanskrit", "sa"}, {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"}, {"tagalog", "tl"}, {"malagasy", "mg"}, {"assamese", "as"}, {"tatar", "tt"},
    {"hawaiian", "haw"}, {"lingala", "ln"}, {"hausa", "ha"}, {"bashkir", "ba"}, {"javanese", "jw"},
    {"sundanese", "su"}, {"cantonese", "yue"}, {"burmese", "my"}, {"valencian", "ca"}, {"flemish", "nl"},
    {"haitian", "ht"}, {"letzeburgesch", "lb"}, {"pushto", "ps"}, {"panjabi", "pa"}, {"moldavian", "ro"},
    {"moldovan", "ro"}, {"sinhalese", "si"}, {"castilian", "es"}, {"mandarin", "zh"}}};

}  // namespace

const std::map<std::string, std::string>& Constants::languages() {
  // The map sorts by name and so loses the table's order, which is why code that depends on order
  // walks the table itself.
  static const std::map<std::string, std::string> table(kLanguageTable.begin(), kLanguageTable.end());
  return table;
}

const std::set<std::string>& Constants::languageCodes() {
  // Both calls return the same static vector, so the two iterators form a valid range.
  static const std::set<std::string> codes(languageTokenCodes().begin(), languageTokenCodes().end());
  return codes;
}

// The first matching row wins and case matters: "nl" gives "dutch", whose row precedes "flemish",
// while "NL" gives an empty string.
std::string Constants::languageName(std::string_view code) {
  // The table lists each language's own name before its aliases.
  for (const auto& [name, entryCode] : kLanguageTable)
    if (entryCode == code) return std::string(name);
  return {};
}

const std::vector<std::string>& Constants::languageTokenCodes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> ordered;
    // Only a code's first row adds it, so positions follow first appearance: "en" is 0, "zh" 1,
    // "de" 2. The later "burmese" row adds nothing, because "myanmar" has already entered "my".
    for (const auto& [name, code] : kLanguageTable)
      if (std::find(ordered.begin(), ordered.end(), code) == ordered.end()) ordered.emplace_back(code);
    return ordered;
  }();
  return codes;
}

// "Flemish" is lowercased, is not a code, and is then found by name as "nl". Nothing is trimmed,
// so " en" finds nothing.
std::optional<std::string> Constants::languageCode(std::string_view codeOrName) {
  std::string key(codeOrName);
  // Taking each byte as unsigned char matters for non-ASCII input, since std::tolower is undefined
  // for negative values other than EOF.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (languageCodes().contains(key)) return key;
  auto named = languages().find(key);
  if (named != languages().end()) return named->second;
  return std::nullopt;
}

}  // namespace veltran
