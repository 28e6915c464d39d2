/*
 * Writes dates and times by expanding small letter patterns against static tables of names, one
 * table per language. date_locale_for_language picks the table, and format_date_time runs
 * format_date_pattern twice over it, first for the date and then for the time, appending to one
 * string. local_time_parts is the separate first step that turns a time stamp into the parts these
 * functions read. The tables are constant and nothing else is shared, apart from the time zone the
 * C library consults.
 */
#include "kit-words/dates.hpp"

#include <array>
#include <cmath>
#include <ctime>

namespace kit::words {
namespace {

using sv = std::string_view;

// U+202F, the narrow no-break space before the AM/PM word.
#define NNBSP "\u202F"

// The DateLocale spans point into these arrays, which have static storage, so a copied DateLocale
// stays valid. Position is meaning: weekdays start at Sunday and months at January.
constexpr std::array<sv, 7> en_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<sv, 12> en_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<sv, 7> de_days = {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."};
constexpr std::array<sv, 12> de_months = {"Jan.", "Feb.", "März",  "Apr.", "Mai",  "Juni",
                                          "Juli", "Aug.", "Sept.", "Okt.", "Nov.", "Dez."};
constexpr std::array<sv, 7> es_days = {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"};
constexpr std::array<sv, 12> es_months = {"ene", "feb", "mar",  "abr", "may", "jun",
                                          "jul", "ago", "sept", "oct", "nov", "dic"};
constexpr std::array<sv, 7> fr_days = {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."};
constexpr std::array<sv, 12> fr_months = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                                          "juil.", "août",  "sept.", "oct.", "nov.", "déc."};
constexpr std::array<sv, 7> it_days = {"dom", "lun", "mar", "mer", "gio", "ven", "sab"};
constexpr std::array<sv, 12> it_months = {"gen", "feb", "mar", "apr", "mag", "giu",
                                          "lug", "ago", "set", "ott", "nov", "dic"};
constexpr std::array<sv, 7> ja_days = {"日", "月", "火", "水", "木", "金", "土"};
// Shared by the Japanese and both Chinese tables.
constexpr std::array<sv, 12> cjk_months = {"1月", "2月", "3月", "4月",  "5月",  "6月",
                                           "7月", "8月", "9月", "10月", "11月", "12月"};
constexpr std::array<sv, 7> ko_days = {"일", "월", "화", "수", "목", "금", "토"};
constexpr std::array<sv, 12> ko_months = {"1월", "2월", "3월", "4월",  "5월",  "6월",
                                          "7월", "8월", "9월", "10월", "11월", "12월"};
constexpr std::array<sv, 7> pt_days = {"dom.", "seg.", "ter.", "qua.", "qui.", "sex.", "sáb."};
constexpr std::array<sv, 12> pt_months = {"jan.", "fev.", "mar.", "abr.", "mai.", "jun.",
                                          "jul.", "ago.", "set.", "out.", "nov.", "dez."};
constexpr std::array<sv, 7> hans_days = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
constexpr std::array<sv, 7> hant_days = {"週日", "週一", "週二", "週三", "週四", "週五", "週六"};
// The start hours must ascend and begin at 0: the formatter searches from the back, and an hour
// before the first entry would print nothing.
constexpr std::array<DayPeriod, 6> hans_periods = {
    {{0, "凌晨"}, {5, "早上"}, {8, "上午"}, {12, "中午"}, {13, "下午"}, {19, "晚上"}}};
constexpr std::array<DayPeriod, 6> hant_periods = {
    {{0, "凌晨"}, {5, "清晨"}, {8, "上午"}, {12, "中午"}, {13, "下午"}, {19, "晚上"}}};

// Kept outside the tag table as the fallback. The word at is quoted in the date pattern because
// its a would otherwise expand to AM or PM.
constexpr DateLocale english{"h:mm" NNBSP "a",
                             "EEE h:mm" NNBSP "a",
                             "HH:mm",
                             "EEE HH:mm",
                             "EEE, MMM d 'at' ",
                             "MMM d",
                             en_days,
                             en_months,
                             "AM",
                             "PM",
                             {}};

struct Entry {
    sv tag;
    DateLocale locale;
};

// The initialisers are positional and follow the field order of DateLocale. The first six fields
// are all string views, so swapped patterns would still compile. Plain words containing pattern
// letters need quotes, such as the Portuguese de, whose d would print the day.
constexpr std::array<Entry, 9> tables = {{
    {"de",
     {"h:mm" NNBSP "a",
      "EEE h:mm" NNBSP "a",
      "HH:mm",
      "EEE HH:mm",
      "EEE d. MMM, ",
      "d. MMM",
      de_days,
      de_months,
      "AM",
      "PM",
      {}}},
    {"es",
     {"h:mm" NNBSP "a",
      "EEE, h:mm" NNBSP "a",
      "H:mm",
      "EEE, H:mm",
      "EEE, d MMM, ",
      "d MMM",
      es_days,
      es_months,
      "a." NNBSP "m.",
      "p." NNBSP "m.",
      {}}},
    {"fr",
     {"h:mm" NNBSP "a",
      "EEE h:mm" NNBSP "a",
      "HH:mm",
      "EEE HH:mm",
      "EEE d MMM 'à' ",
      "d MMM",
      fr_days,
      fr_months,
      "AM",
      "PM",
      {}}},
    {"it",
     {"h:mm" NNBSP "a",
      "EEE h:mm" NNBSP "a",
      "HH:mm",
      "EEE HH:mm",
      "EEE d MMM, ",
      "d MMM",
      it_days,
      it_months,
      "AM",
      "PM",
      {}}},
    {"ja",
     {"ah:mm", "EEE ah:mm", "H:mm", "EEE H:mm", "M月d日(EEE) ", "M月d日", ja_days, cjk_months, "午前", "午後", {}}},
    {"ko",
     {"a h:mm",
      "(EEE) a h:mm",
      "HH:mm",
      "(EEE) HH:mm",
      "MMM d일 (EEE) ",
      "MMM d일",
      ko_days,
      ko_months,
      "오전",
      "오후",
      {}}},
    {"pt",
     {"h:mm" NNBSP "a",
      "EEE, h:mm" NNBSP "a",
      "HH:mm",
      "EEE, HH:mm",
      "EEE, d 'de' MMM, ",
      "d 'de' MMM",
      pt_days,
      pt_months,
      "AM",
      "PM",
      {}}},
    {"zh-Hans",
     {"Bh:mm", "EEE Bh:mm", "HH:mm", "EEE HH:mm", "M月d日 EEE ", "M月d日", hans_days, cjk_months, "上午", "下午",
      hans_periods}},
    {"zh-Hant",
     {"Bh:mm", "EEEBh:mm", "HH:mm", "EEE HH:mm", "M月d日EEE ", "M月d日", hant_days, cjk_months, "上午", "下午",
      hant_periods}},
}};

#undef NNBSP

// Always writes two digits, the last two of n: 7 gives "07". The callers pass hours below 24 and
// minutes below 60, so nothing is cut off.
void two_digits(std::string& out, std::uint32_t n) {
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
}

}  // namespace

DateLocale date_locale_for_language(std::string_view tag) {
    for (const Entry& entry : tables) {
        // Only an exact tag matches, so "de-AT" and "en" both fall through to English.
        if (entry.tag == tag) return entry.locale;
    }
    return english;
}

// Reads the pattern in runs of one repeated byte, and the run length chooses the form of M and H.
// With weekday 2, day 5 and month 3, the English date pattern "EEE, MMM d 'at' " gives "Tue, Mar 5
// at ".
void format_date_pattern(std::string& out, const DateLocale& locale, std::string_view pattern,
                         const LocalTimeParts& time) {
    // Reduced once, so the hour, the AM/PM word and the day period agree: hour 24 counts as 0 in
    // all of them.
    const std::uint32_t hour = time.hour % 24;
    bool literal = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            // Tested before the toggle below, so a doubled quote prints one quote both inside and
            // outside a literal and leaves the mode as it was.
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            // A single quote as the last byte has nothing left to open or close, so it is dropped.
            if (i + 1 == pattern.size()) return;
            literal = !literal;
            ++i;
            continue;
        }
        // Comes before the letter handling, so quoted letters are copied one by one and never
        // expanded.
        if (literal) {
            out += c;
            ++i;
            continue;
        }
        // Bytes of a multi-byte character never equal a letter below, so a
        // run of them passes through unchanged.
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        switch (c) {
            case 'E':
                out += locale.weekdays[time.weekday % 7];
                break;
            case 'M':
                // Adding 11 instead of subtracting 1 keeps the unsigned index from wrapping at
                // month 0, which gives December; month 3 gives index 2, March.
                if (n >= 3)
                    out += locale.months[(time.month + 11) % 12];
                else
                    out += std::to_string(time.month);
                break;
            case 'd':
                out += std::to_string(time.day);
                break;
            case 'h':
                // Midnight and noon both leave remainder 0 and are written as 12, while 13 becomes
                // 1.
                out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
                break;
            case 'H':
                if (n == 1)
                    out += std::to_string(hour);
                else
                    two_digits(out, hour);
                break;
            case 'm':
                two_digits(out, time.minute % 60);
                break;
            case 'a':
                out += hour < 12 ? locale.am : locale.pm;
                break;
            case 'B':
                // Going backwards, the first start not after the hour is the latest one: hour 14
                // skips 19 and stops at 13. The inner break leaves only this loop. A language
                // without periods writes nothing.
                for (auto p = locale.day_periods.rbegin(); p != locale.day_periods.rend(); ++p) {
                    if (p->start_hour <= hour) {
                        out += p->text;
                        break;
                    }
                }
                break;
            default:
                // Spaces, punctuation and bytes of other characters are copied as a whole run,
                // matching the step below.
                out.append(pattern.substr(i, n));
        }
        i += n;
    }
}

std::string format_date_time(std::string_view tag, const LocalTimeParts& time, bool hour24) {
    const DateLocale locale = date_locale_for_language(tag);
    std::string out;
    // Relies on the date pattern ending with its own space, as nothing is put between the two
    // parts. For "de", Monday 5 August at 9:05 in 24-hour form gives "Mo. 5. Aug., 09:05". Quoting
    // starts afresh in each call.
    format_date_pattern(out, locale, locale.date_before_time, time);
    format_date_pattern(out, locale, hour24 ? locale.time_24 : locale.time_12, time);
    return out;
}

std::optional<LocalTimeParts> local_time_parts(double seconds) {
    // NaN, infinities and huge values must be refused before the cast, which is undefined for
    // values time_t cannot hold.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return std::nullopt;
    // Floor rather than truncation, so times before 1970 fall in the right second: -0.5 becomes
    // -1, where a plain cast would give 0.
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    // The reentrant call fills the local tm instead of the C library's shared buffer, and returns
    // null when the time cannot be represented.
    if (localtime_r(&whole, &tm) == nullptr) return std::nullopt;
    // tm_mon counts from 0, hence the added 1, while tm_wday already has Sunday as 0.
    return LocalTimeParts{.weekday = static_cast<std::uint32_t>(tm.tm_wday),
                          .day = static_cast<std::uint32_t>(tm.tm_mday),
                          .month = static_cast<std::uint32_t>(tm.tm_mon + 1),
                          .hour = static_cast<std::uint32_t>(tm.tm_hour),
                          .minute = static_cast<std::uint32_t>(tm.tm_min)};
}

}  // namespace kit::words
