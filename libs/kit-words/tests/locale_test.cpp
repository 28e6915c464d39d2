/*
 * Checks how locale names, keyboard layouts and the speech setting become language codes. The pure
 * functions are tested in this process with plain strings. The functions that read the environment
 * are tested through child processes: probe starts this binary again with chosen variables, the
 * LocaleProbe test prints one line there, and the parent compares that line. A fresh process is
 * needed per case because the process locale is fixed on first use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "kit-words/locale.hpp"
#include "testkit/testkit.hpp"

namespace {

using kit::words::build_locale;
using kit::words::current_ui_language;
using kit::words::is_european_language;
using kit::words::keyboard_file_languages;
using kit::words::keyboard_layout_languages;
using kit::words::primary_language;
using kit::words::process_locale;
using kit::words::ProcessLocale;
using kit::words::resolve_speech_languages;
using kit::words::SpeechLanguages;
using kit::words::table_language_for_tag;

using Strings = std::vector<std::string>;

// The primary is always the first language. Braced initialisers are evaluated from left to right,
// so front() is copied before the vector is moved from.
ProcessLocale locale_of(Strings languages) { return ProcessLocale{languages.front(), std::move(languages)}; }

// The cases cover both separators, mixed case, encodings and modifiers. "zh-Hans-HK" expects the
// traditional table because the region alone is enough to select it. " de" and "deu" expect
// nothing, since the first piece must be exactly two characters.
TEST(TableLanguageForTag, MapsLocaleNamesAndTags) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {"zh_TW.UTF-8", "zh-Hant"},
        {"zh_HK", "zh-Hant"},
        {"zh-Hant", "zh-Hant"},
        {"zh-Hans-HK", "zh-Hant"},
        {"zh_MO", "zh-Hant"},
        {"ZH_tw", "zh-Hant"},
        {"zh_CN.UTF-8", "zh-Hans"},
        {"zh_SG", "zh-Hans"},
        {"zh", "zh-Hans"},
        {"pt_BR.UTF-8", "pt"},
        {"de_AT.UTF-8@euro", "de"},
        {"DE", "de"},
        {"ja_JP.eucJP", "ja"},
        {"ko_KR", "ko"},
        {"en", "en"},
        {"fr-CA", "fr"},
        {"it_IT", "it"},
        {"es_MX", "es"},
        {"nb_NO.UTF-8", std::nullopt},
        {"C", std::nullopt},
        {"POSIX", std::nullopt},
        {"deu", std::nullopt},
        {"", std::nullopt},
        {" de", std::nullopt},
        {"sr@latin", std::nullopt},
        {".UTF-8", std::nullopt},
    };
    for (const auto& [tag, expected] : cases) {
        const auto got = table_language_for_tag(tag);
        // The returned view is converted to an owned string so that both sides of the comparison
        // have the same type, with nullopt kept as it is.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << tag;
    }
}

// Differs from the table lookup above in several inputs: surrounding blanks are allowed,
// three-letter codes pass, and "sr" is accepted although it has no table. "_DE" has nothing before
// the separator and gives no language.
TEST(PrimaryLanguage, TakesTheLanguageSubtag) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {" de_DE.UTF-8 ", "de"},   {"ast_ES", "ast"},         {"EN-us", "en"},         {"fr:de", "fr"},
        {"sr@latin", "sr"},        {"C.UTF-8", std::nullopt}, {"posix", std::nullopt}, {"", std::nullopt},
        {"english", std::nullopt}, {"e1", std::nullopt},      {"x", std::nullopt},     {"_DE", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& [tag, expected] : cases) {
        EXPECT_EQ(primary_language(tag), expected) << '"' << tag << '"';
    }
}

TEST(KeyboardLayouts, ListLanguagesInFirstOrder) {
    // "us" and "gb" both mean English, so the later one adds nothing and German stays second.
    EXPECT_EQ(keyboard_layout_languages("us,de(nodeadkeys), gb"), (Strings{"en", "de"}));
    EXPECT_EQ(keyboard_layout_languages("ch,jp"), Strings{});
    EXPECT_EQ(keyboard_layout_languages("latam"), (Strings{"es"}));
    // The cut at "(" leaves "us" with a trailing blank, which matches no layout.
    EXPECT_EQ(keyboard_layout_languages("us (intl)"), Strings{});
    // The variant and the upper case of "FR:oss" do not matter, the empty piece is skipped, and
    // "be" repeats French. The other layout codes differ from the language codes they give, for
    // example "cz" and "cs".
    EXPECT_EQ(keyboard_layout_languages("FR:oss,,be,cz,se,ua,gr"), (Strings{"fr", "cs", "sv", "uk", "el"}));
    EXPECT_EQ(keyboard_layout_languages(""), Strings{});
}

// Both quote styles, no quotes, indentation and a carriage return lead to the same list. Blanks
// around "=" and a lower-case key do not match.
TEST(KeyboardLayouts, ReadsTheKeyboardFile) {
    EXPECT_EQ(keyboard_file_languages("XKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr,us\"\n"), (Strings{"fr", "en"}));
    EXPECT_EQ(keyboard_file_languages("XKBLAYOUT='fr,us'\n"), (Strings{"fr", "en"}));
    EXPECT_EQ(keyboard_file_languages("  XKBLAYOUT=fr,us\r\n"), (Strings{"fr", "en"}));
    EXPECT_EQ(keyboard_file_languages("XKBLAYOUT = fr\n"), Strings{});
    EXPECT_EQ(keyboard_file_languages("xkblayout=fr\n"), Strings{});
    // The first line that yields a language wins.
    EXPECT_EQ(keyboard_file_languages("XKBLAYOUT=\"jp\"\nXKBLAYOUT=\"de\"\nXKBLAYOUT=\"it\"\n"), (Strings{"de"}));
    EXPECT_EQ(keyboard_file_languages(""), Strings{});
}

TEST(BuildLocale, CombinesInterfaceKeyboardAndTimeRegion) {
    // English interface, German keyboard: German leads.
    EXPECT_EQ(build_locale(Strings{"en_US.UTF-8"}, "de", Strings{"de"}, "en_US.UTF-8"), locale_of({"de", "en"}));
    // English is on the keyboard as well, so German does not move to the front as it does in the
    // case above.
    EXPECT_EQ(build_locale(Strings{"en_US.UTF-8"}, "en", Strings{"en", "de"}, "en_US.UTF-8"), locale_of({"en", "de"}));
    // CH is not in the region table, so the time locale adds nothing to "de".
    EXPECT_EQ(build_locale(Strings{"de_CH.UTF-8"}, std::nullopt, {}, "de_CH.UTF-8"), locale_of({"de"}));
    // Neither preferences nor keyboard are given and CA names no language, which leaves the list
    // empty and brings in the English default. The "fr" in the time locale is not used.
    EXPECT_EQ(build_locale({}, std::nullopt, {}, "fr_CA.UTF-8"), locale_of({"en"}));
    EXPECT_EQ(build_locale(Strings{"es_MX.UTF-8"}, std::nullopt, {}, ""), locale_of({"es"}));
    EXPECT_EQ(build_locale(Strings{"en_GB.UTF-8"}, std::nullopt, {}, "en_GB.UTF-8@euro"), locale_of({"en"}));
    // The time region goes to the end, and the leading blank in its name does not matter.
    EXPECT_EQ(build_locale(Strings{"en_US.UTF-8"}, std::nullopt, {}, " it_IT.UTF-8"), locale_of({"en", "it"}));
    EXPECT_EQ(build_locale(Strings{"C"}, std::nullopt, {}, std::nullopt), locale_of({"en"}));
    // Shows the full order: preferences without the second French, then the keyboard's "en" and
    // "pl", and "ja" from the region JP last.
    EXPECT_EQ(build_locale(Strings{"fr", "de_DE", "fr_FR"}, "en", Strings{"en", "pl"}, "ja_JP"),
              locale_of({"fr", "de", "en", "pl", "ja"}));
    // Non-English preferences: no lead language from the keyboard.
    EXPECT_EQ(build_locale(Strings{"C", "en", "en_US"}, "ru", Strings{"ru"}, std::nullopt), locale_of({"ru", "en"}));
    // The preference is Japanese, so the German keyboard comes second and does not lead.
    EXPECT_EQ(build_locale(Strings{"ja_JP.UTF-8"}, "de", Strings{"de"}, std::nullopt), locale_of({"ja", "de"}));
}

TEST(EuropeanLanguages, ExactCodes) {
    for (const char* code : {"en", "fr", "es", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et",
                             "lv", "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "no", "nb", "nn", "ca"}) {
        EXPECT_TRUE(is_european_language(code)) << code;
    }
    // Upper case, the empty string and a three-letter code are refused along with languages that
    // are not in the list.
    for (const char* code : {"bg", "el", "ru", "uk", "ja", "EN", "", "eng"}) {
        EXPECT_FALSE(is_european_language(code)) << code;
    }
}

TEST(SpeechLanguages, ResolvesTheSetting) {
    const auto de = locale_of({"de"});
    const auto ja = locale_of({"ja"});
    EXPECT_EQ(resolve_speech_languages("auto", de), (SpeechLanguages{{"de", "en"}, "de"}));
    EXPECT_EQ(resolve_speech_languages("", de), (SpeechLanguages{{"de", "en"}, "de"}));
    // Case and surrounding blanks are ignored, and English is not added again when the list
    // already has it.
    EXPECT_EQ(resolve_speech_languages(" AUTO ", locale_of({"en", "de"})), (SpeechLanguages{{"en", "de"}, "en"}));
    // Japanese is outside the list of European languages, so no English is added.
    EXPECT_EQ(resolve_speech_languages("auto", ja), (SpeechLanguages{{"ja"}, "ja"}));
    EXPECT_EQ(resolve_speech_languages(" ALL ", de), (SpeechLanguages{{}, std::nullopt}));
    EXPECT_EQ(resolve_speech_languages("*", de), (SpeechLanguages{{}, std::nullopt}));
    EXPECT_EQ(resolve_speech_languages("de+fr", ja), (SpeechLanguages{{"de", "fr"}, "de"}));
    // Comma and blank next to each other produce an empty piece, which is skipped, and the second
    // "fr" is a duplicate.
    EXPECT_EQ(resolve_speech_languages("fr, de_DE fr", ja), (SpeechLanguages{{"fr", "de"}, "fr"}));
    // A code only needs the right shape, so an unknown one is taken as given.
    EXPECT_EQ(resolve_speech_languages("xx", ja), (SpeechLanguages{{"xx"}, "xx"}));
    // No piece is a language code, so the setting acts like "auto".
    EXPECT_EQ(resolve_speech_languages("12", de), (SpeechLanguages{{"de", "en"}, "de"}));
}

// The process-level answers read the real environment; each case runs this
// test binary again as a child with the variables it needs.
constexpr const char* kProbeVariable = "KIT_WORDS_LOCALE_PROBE";

// Does nothing in a normal run and reports only when probe has set the marker variable.
TEST(LocaleProbe, PrintsWhatTheProcessSees) {
    if (std::getenv(kProbeVariable) == nullptr) GTEST_SKIP() << "runs only as a child";
    // Must come before the setenv calls below, since this first use fixes the locale that the
    // later comparison expects to find unchanged.
    const auto& first = process_locale();
    std::string line = "ui=" + std::string(current_ui_language()) + " locale=";
    for (const auto& code : first.languages) line += code + ",";
    line += " primary=" + first.primary;
    // Later changes of the environment reach the interface language but not
    // the process locale, which was fixed on first use.
    ::setenv("LANGUAGE", "ko", 1);
    ::setenv("XKB_DEFAULT_LAYOUT", "ru", 1);
    line += " after=" + std::string(current_ui_language()) +
            " same=" + (&process_locale() == &first && process_locale().languages == first.languages ? "yes" : "no");
    // The prefix lets the parent find this line among the test framework's own output.
    std::printf("PROBE %s\n", line.c_str());
}

// Returns the text after the prefix, for example "ui=fr locale=fr,de,en, primary=fr after=ko
// same=yes".
std::string probe(std::map<std::string, std::optional<std::string>> env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LC_TIME", "XKB_DEFAULT_LAYOUT"}) {
        // Adds an entry without a value for each variable that the case leaves out; try_emplace
        // does not touch the ones the case has set.
        env.try_emplace(name, std::nullopt);
    }
    env[kProbeVariable] = "1";
    // On Linux this path names the running executable, so the child is the same test binary
    // wherever it was built. The filter limits it to the probe test, which keeps the child from
    // starting children of its own.
    const auto result = testkit::run({"/proc/self/exe", "--gtest_filter=LocaleProbe.*"},
                                     {.stdin_text = std::nullopt, .env = std::move(env), .cwd = std::nullopt});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto at = result.out.find("PROBE ");
    // The returned text matches none of the expected patterns, so the caller's check fails as
    // well.
    if (at == std::string::npos) return "no probe output: " + result.out;
    // Six is the length of the prefix. With the prefix at 10 and the line break at 40, the result
    // starts at 16 and has 24 characters.
    return result.out.substr(at + 6, result.out.find('\n', at) - at - 6);
}

TEST(ProcessLevel, InterfaceLanguageFromTheEnvironment) {
    // Keyboard given, so the machine's keyboard file plays no part.
    const std::string kb = "XKB_DEFAULT_LAYOUT";
    // "xx:de" expects English because the first entry decides, while ":" has no entry and passes
    // the choice to LANG. An empty LC_ALL is skipped, but "C.UTF-8" is an answer and hides LANG.
    // The byte \xff makes LANG invalid UTF-8, so it counts as unset.
    const struct {
        std::map<std::string, std::optional<std::string>> env;
        std::string ui;
    } cases[] = {
        {{{"LANGUAGE", "fr:de"}, {kb, "us"}}, "fr"},
        {{{"LANGUAGE", "xx:de"}, {"LANG", "de_DE.UTF-8"}, {kb, "us"}}, "en"},
        {{{"LANGUAGE", ":"}, {"LANG", "de_DE.UTF-8"}, {kb, "us"}}, "de"},
        {{{"LANGUAGE", "::zh_TW"}, {"LANG", "de_DE.UTF-8"}, {kb, "us"}}, "zh-Hant"},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}, {kb, "us"}}, "en"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}, {kb, "us"}}, "ja"},
        {{{"LANG", "pt_BR.UTF-8"}, {kb, "us"}}, "pt"},
        {{{"LANG", "de_DE.\xff"}, {"LC_MESSAGES", ""}, {kb, "us"}}, "en"},
        {{{kb, "us"}}, "en"},
    };
    for (const auto& c : cases) {
        const auto line = probe(c.env);
        // The blank after the language makes the comparison cover the whole tag, so "zh" would not
        // pass for "zh-Hant".
        EXPECT_TRUE(line.starts_with("ui=" + c.ui + " ")) << line;
        // The interface language follows the change to Korean, while the process locale stays the
        // same object.
        EXPECT_NE(line.find(" after=ko same=yes"), std::string::npos) << line;
    }
}

TEST(ProcessLevel, ProcessLocaleFromInterfaceKeyboardAndTime) {
    const std::string kb = "XKB_DEFAULT_LAYOUT";
    // The German keyboard leads over the English interface; with "us,de" in the next case, English
    // is on the keyboard and stays first.
    EXPECT_NE(probe({{"LANG", "en_US.UTF-8"}, {kb, "de"}}).find(" locale=de,en, primary=de "), std::string::npos);
    EXPECT_NE(probe({{"LANG", "en_US.UTF-8"}, {kb, "us,de"}}).find(" locale=en,de, primary=en "), std::string::npos);
    // The empty LC_TIME wins over LANG for the region, LANG still names "es".
    EXPECT_NE(probe({{"LC_TIME", ""}, {"LANG", "es_MX.UTF-8"}, {kb, "us"}}).find(" locale=es,en, primary=es "),
              std::string::npos);
    // LC_ALL takes part as an interface name but never as the time locale.
    EXPECT_NE(
        probe({{"LC_ALL", "it_IT.UTF-8"}, {"LANG", "en_GB.UTF-8"}, {kb, "us"}}).find(" locale=it,en, primary=it "),
        std::string::npos);
    // Each source adds something here: "fr" and "de" from LANGUAGE, "en" from the keyboard and
    // "pl" from the region of LC_TIME.
    EXPECT_NE(
        probe({{"LANGUAGE", "fr:de"}, {"LC_TIME", "pl_PL.UTF-8"}, {kb, "us"}}).find(" locale=fr,de,en,pl, primary=fr "),
        std::string::npos);
}

}  // namespace
