/*
 * Renders turns as lines with a time and a speaker, and keeps as many from the start as fit a
 * budget counted in grapheme clusters. A turn with asides goes through a weaver, which returns the
 * text and a byte range for each aside; that range is then replaced by the aside in parentheses.
 * Trimming comes last and removes whole lines.
 */
#include "vobi-core/notes/notes_transcript.hpp"
#include "vobi-core/transcript/transcript_lines.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>
#include <unicode/uchar.h>

namespace vobi {
namespace {

namespace kt = kit::text;

std::string time_text(double start) {
    std::int64_t s = kit::text::saturating_i64(start);
    // A start before the call's beginning shows as its beginning.
    if (s < 0) s = 0;
    // 75 seconds give "1:15" and 3675 give "1:01:15".
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace

std::string transcript_prompt_text(std::span<const Turn> turns, std::size_t budget, const TranscriptWeaver& weave) {
    std::vector<std::string> lines;
    lines.reserve(turns.size());
    for (const Turn& turn : turns) {
        std::string body;
        // Without a weaver nothing tells where the asides belong, so they are left out.
        if (turn.asides.empty() || !weave) {
            body = turn.text;
        } else {
            const WovenTurn woven = weave(turn);
            std::size_t copied = 0;
            for (std::size_t i = 0; i < woven.asides.size(); ++i) {
                const WovenAside& aside = woven.asides[i];
                // Ranges out of order or outside the text are skipped rather
                // than read past the text.
                if (aside.begin < copied || aside.end < aside.begin || aside.end > woven.text.size()) continue;
                body.append(woven.text, copied, aside.begin - copied);
                // Woven and original asides are matched by index, so a skipped range still uses up
                // its number. A range without a partner gets an empty text.
                const std::string& text = i < turn.asides.size() ? turn.asides[i].text : std::string();
                body += "([" + aside.speaker + "]: " + text + ")";
                copied = aside.end;
            }
            body.append(woven.text, copied);
        }
        lines.push_back("[" + time_text(turn.start) + "] [" + turn.speaker + "]: " + body);
    }
    if (lines.empty()) return {};
    std::size_t total = 0;
    std::vector<std::size_t> clusters;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        clusters.push_back(kt::graphemes(lines[i]).size());
        total += clusters.back();
        // A carriage return and the line feed joined after it form one cluster, so that line feed
        // adds nothing.
        if (i > 0 && !lines[i - 1].ends_with('\r')) total += 1;
    }
    std::size_t kept = lines.size();
    // The first line stays even when it alone exceeds the budget. Lines of 10, 20 and 30 clusters
    // total 62 with their line feeds; a budget of 40 drops the third and leaves 31.
    while (total > budget && kept > 1) {
        --kept;
        total -= clusters[kept];
        if (!lines[kept - 1].ends_with('\r')) total -= 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

TranscriptWeaver transcript_lines_weaver() {
    return [](const Turn& turn) {
        TranscriptLine line = build_transcript_lines(turn);
        WovenTurn woven{std::move(line.text), {}};
        woven.asides.reserve(line.spans.size());
        for (LineSpan& span : line.spans) woven.asides.push_back({span.begin, span.end, std::move(span.speaker)});
        return woven;
    };
}

std::string transcript_prompt_text(std::span<const Turn> turns, std::size_t budget) {
    return transcript_prompt_text(turns, budget, transcript_lines_weaver());
}

}  // namespace vobi
