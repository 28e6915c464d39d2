/*
 * Checks the journal on real files in temporary folders: conversion and byte order, file mode and
 * refused targets, sync timing, a forced write failure, and closing. Timing is tested with made-up
 * clock values passed to append, so those tests need no waiting. The two JournalCrash tests form a
 * pair: the parent starts this same program again as a writer, reads block numbers from its
 * output, kills it and compares the file. Both sides compute the samples with block_for, so the
 * block number is all that has to be passed between them.
 */
#include "kit-journal/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "kit-process/process.hpp"
#include "testkit/testkit.hpp"

namespace kj = kit::journal;
namespace fs = std::filesystem;

namespace {

// Puts the low byte first by arithmetic, so the result does not depend on the machine's byte
// order. The bytes go through unsigned char, because a negative char would smear its sign over the
// high byte. An odd last byte is ignored.
std::vector<std::int16_t> read_pcm(const fs::path& path) {
    const std::string bytes = testkit::read_file(path);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

// Uses lstat so that a link would show its own mode instead of its target's. The mask drops the
// file type and keeps the permission bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The samples of block `index` in the crash test: recognisable and distinct.
std::vector<float> block_for(int index) {
    // The values stay below 2000/4096, about 0.49, so clamping does not come into play, and
    // neighbours lie about 8 apart once stored, so truncation does not merge them. Each block
    // starts 7 steps after the one before, which makes a lost or shifted block visible.
    std::vector<float> block(320);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>((index * 7 + static_cast<int>(i)) % 2000) / 4096.0f;
    return block;
}

}  // namespace

TEST(Journal, SamplesAreStoredAsTruncatedLittleEndianPcm) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The rows near the end test truncation: 32767/32768 times 32767 is just about 32766, and
    // -1/32768 gives nearly -1, which is cut to 0.
    const Case cases[] = {{0.0f, 0},
                          {1.0f, 32767},
                          {-1.0f, -32767},
                          {2.0f, 32767},
                          {-3.0f, -32767},
                          {0.5f, 16383},
                          {-0.5f, -16383},
                          {inf, 32767},
                          {-inf, -32767},
                          {std::nanf(""), 0},
                          {1e-9f, 0},
                          {32767.0f / 32768.0f, 32766},
                          {-1.0f / 32768.0f, 0}};
    testkit::TempDir dir;
    auto journal = kj::create_audio_journal(dir / "t.pcm");
    ASSERT_TRUE(journal) << journal.error().message;
    std::vector<float> in;
    for (const auto& c : cases) {
        EXPECT_EQ(kj::sample_to_pcm(c.in), c.out) << c.in;
        in.push_back(c.in);
    }
    kj::journal_append(*journal, in, kj::monotonic_now());
    ASSERT_TRUE(kj::journal_finish(*journal));
    const auto stored = read_pcm(dir / "t.pcm");
    // Must stop the test on a mismatch, because the loop below uses the stored length to index the
    // table.
    ASSERT_EQ(stored.size(), std::size(cases));
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], cases[i].out) << i;
    const std::string raw = testkit::read_file(dir / "t.pcm");
    // The second row, 1.0, takes bytes 2 and 3. Looking at the raw bytes catches an order mistake
    // that the writer and read_pcm might share.
    EXPECT_EQ(static_cast<unsigned char>(raw[2]), 0xff);  // 32767 little-endian
    EXPECT_EQ(static_cast<unsigned char>(raw[3]), 0x7f);
}

TEST(Journal, FileIsPrivateEmptiedAndNeverALink) {
    testkit::TempDir dir;
    // With the mask cleared, the expected 0600 can come just from the journal and not from the
    // user's settings. The mask belongs to the whole process, so it is put back before the first
    // assertion that could leave the test.
    const auto old_mask = ::umask(0);
    testkit::write_file(dir / "old.pcm", "previous recording");
    fs::permissions(dir / "old.pcm", fs::perms(0666));
    auto fresh = kj::create_audio_journal(dir / "new.pcm");
    auto reused = kj::create_audio_journal(dir / "old.pcm");
    ::umask(old_mask);
    ASSERT_TRUE(fresh && reused);
    EXPECT_EQ(mode_of(dir / "new.pcm"), 0600u);
    EXPECT_EQ(mode_of(dir / "old.pcm"), 0600u);
    EXPECT_EQ(fs::file_size(dir / "old.pcm"), 0u);

    // A link planted where the track goes is refused, its target untouched.
    testkit::write_file(dir / "target", "keep me");
    fs::create_symlink(dir / "target", dir / "mic.pcm");
    auto linked = kj::create_audio_journal(dir / "mic.pcm");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, ELOOP);
    EXPECT_EQ(testkit::read_file(dir / "target"), "keep me");

    // A FIFO is refused at once instead of blocking the caller.
    ASSERT_EQ(::mkfifo((dir / "fifo.pcm").c_str(), 0600), 0);
    // Nobody has the FIFO open for reading, so a non-blocking open for writing gives an error
    // straight away.
    auto fifo = kj::create_audio_journal(dir / "fifo.pcm");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().message.find("kit-journal: "), std::string::npos);

    // Missing parent folders are reported, not created.
    auto missing = kj::create_audio_journal(dir / "no-such-folder" / "x.pcm");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Journal, SyncsFirstThenOncePerWholeSecond) {
    testkit::TempDir dir;
    auto journal = kj::create_audio_journal(dir / "t.pcm");
    ASSERT_TRUE(journal);
    const std::vector<float> block(320, 0.25f);
    // Passes an invented time, then returns the last sync time; if that is unchanged, the append
    // did not sync.
    const auto sync_after = [&](std::int64_t s, std::int64_t ns) {
        journal->append(block, {s, ns});
        return journal->last_sync();
    };
    journal->append({}, {5, 0});
    EXPECT_FALSE(journal->last_sync());  // an empty block neither writes nor syncs
    EXPECT_EQ(fs::file_size(dir / "t.pcm"), 0u);

    struct Step {
        std::int64_t s, ns;            // time of the append
        std::int64_t sync_s, sync_ns;  // last sync afterwards
    };
    const Step steps[] = {
        {10, 500'000'000, 10, 500'000'000},  // first append syncs at once
        {10, 520'000'000, 10, 500'000'000},
        {11, 499'999'999, 10, 500'000'000},  // 0.999999999 s: not yet
        {11, 500'000'000, 11, 500'000'000},  // exactly one second
        {9, 0, 11, 500'000'000},             // a clock that went back: no sync
        {12, 600'000'000, 12, 600'000'000},
    };
    // The rows build on each other, since each append is measured against the sync left by earlier
    // rows.
    for (const auto& step : steps) {
        const auto last = sync_after(step.s, step.ns);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->seconds, step.sync_s) << step.s << "." << step.ns;
        EXPECT_EQ(last->nanoseconds, step.sync_ns) << step.s << "." << step.ns;
    }
    // Every row wrote its 320 samples of 2 bytes, whether it synced or not: 6 times 640 is 3840
    // bytes.
    EXPECT_EQ(fs::file_size(dir / "t.pcm"), std::size(steps) * 640);

    // A steady 20 ms stream syncs about once per second.
    int syncs = 0;
    std::optional<kj::MonotonicTime> previous = journal->last_sync();
    // The stream starts at the last sync, 12.6 s, and covers 250 times 20 ms, or 5 s. Every 50th
    // block is exactly one second after the previous sync, which makes 5.
    for (int i = 1; i <= 250; ++i) {
        const std::int64_t ns = 12'600'000'000LL + i * 20'000'000LL;
        journal->append(block, {ns / 1'000'000'000, ns % 1'000'000'000});
        const auto now = journal->last_sync();
        if (now->seconds != previous->seconds || now->nanoseconds != previous->nanoseconds) ++syncs;
        previous = now;
    }
    EXPECT_EQ(syncs, 5);
    EXPECT_TRUE(journal->finish());
}

TEST(Journal, AWriteFailureIsKeptAndReportedAtFinish) {
    // A file-size limit stands in for a full disk: writes past it fail.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
    small.rlim_cur = 1000;
    testkit::TempDir dir;
    auto journal = kj::create_audio_journal(dir / "t.pcm");
    ASSERT_TRUE(journal);
    const std::vector<float> block(320, 0.5f);
    // The limit covers every file this process writes, so it is in force for the two appends
    // alone. The check between them is an EXPECT, which does not leave the test, so the old limit
    // is sure to be restored.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    journal->append(block, {1, 0});
    EXPECT_FALSE(journal->failure());
    // The first block took 640 of the 1000 bytes. This one gets 360 bytes in, and the write of the
    // remaining 280 fails with EFBIG.
    journal->append(block, {1, 20'000'000});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_TRUE(journal->failure());
    EXPECT_EQ(journal->failure()->code, EFBIG);

    // The disk has recovered, but the journal stays failed.
    journal->append(block, {2, 0});
    const std::byte one[2] = {};
    // The limit is back to normal, so this false comes from the descriptor that was closed at the
    // failure.
    EXPECT_FALSE(kj::journal_write_all(*journal, one));
    auto finished = journal->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, EFBIG);
    EXPECT_EQ(finished.error().message, "kit-journal: " + (dir / "t.pcm").string() + ": write failed: File too large");
    EXPECT_EQ(fs::file_size(dir / "t.pcm"), 1000u);  // what was written stays
    const auto stored = read_pcm(dir / "t.pcm");
    EXPECT_EQ(stored.front(), 16383);
    // 1000 bytes are 500 whole samples, so the cut did not split one.
    EXPECT_EQ(stored.back(), 16383);
}

TEST(Journal, FinishClosesAndLaterAppendsAreDropped) {
    testkit::TempDir dir;
    auto journal = kj::create_audio_journal(dir / "t.pcm");
    ASSERT_TRUE(journal);
    const std::vector<float> block(320, 0.1f);
    journal->append(block, {1, 0});
    EXPECT_TRUE(journal->finish());
    // Two seconds on, this block would be written and synced if the journal were still open. The
    // size below stays at one block, 640 bytes.
    journal->append(block, {3, 0});
    EXPECT_TRUE(journal->finish());  // finishing twice is harmless
    EXPECT_EQ(fs::file_size(dir / "t.pcm"), 640u);
}

// Runs only as the child of the crash test below: appends numbered blocks
// and says so after each, until it is killed.
TEST(JournalCrash, ChildWriter) {
    const char* path = std::getenv("KIT_JOURNAL_CRASH_FILE");
    if (path == nullptr) GTEST_SKIP() << "runs as the child of JournalCrash.EveryAppendedBlockSurvivesKill9";
    auto journal = kj::create_audio_journal(path);
    ASSERT_TRUE(journal);
    for (int i = 0;; ++i) {
        journal->append(block_for(i), kj::monotonic_now());
        // Printed after append has returned, so a number seen by the parent stands for a block
        // already handed to the system. The flush is needed because stdout is a pipe here and
        // would otherwise hold the numbers back.
        std::printf("%d\n", i);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Killing a process does not discard what it has passed to write, so this shows that append keeps
// no samples in the process's own memory. It says nothing about a power cut.
TEST(JournalCrash, EveryAppendedBlockSurvivesKill9) {
    testkit::TempDir dir;
    const fs::path track = dir / "mic.pcm";
    kit::process::Command cmd{.program = "/proc/self/exe",
                              .args = {"--gtest_filter=JournalCrash.ChildWriter"},
                              .env = {{"KIT_JOURNAL_CRASH_FILE", track.string()}},
                              .stdout_mode = kit::process::Stdio::pipe};
    auto child = kit::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    std::string seen;
    int reported = -1;
    char buffer[256];
    while (reported < 120) {
        auto n = out->read(std::as_writable_bytes(std::span(buffer)));
        ASSERT_TRUE(n && *n > 0) << "child ended early: " << seen;
        seen.append(buffer, *n);
        // A read can end in the middle of a number, so just the last complete line counts: from
        // "0\n1\n11" the value taken is 1.
        const auto last_newline = seen.rfind('\n');
        if (last_newline == std::string::npos) continue;
        const auto line_start = seen.rfind('\n', last_newline - 1);
        const std::string line = seen.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                             last_newline - (line_start == std::string::npos ? 0 : line_start + 1));
        // The child's test framework prints its own lines to the same pipe; they do not begin with
        // a digit and are passed over.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) reported = std::stoi(line);
    }
    ASSERT_TRUE(child->kill(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);

    const auto stored = read_pcm(track);
    // The child may have written more blocks than the parent had read about when the kill arrived,
    // hence "at least". For a last number of 120 this asks for 121 times 320, or 38720 samples.
    ASSERT_GE(stored.size(), static_cast<std::size_t>(reported + 1) * 320);
    for (int b = 0; b <= reported; ++b) {
        const auto expected = block_for(b);
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(stored[static_cast<std::size_t>(b) * 320 + i], kj::sample_to_pcm(expected[i])) << b;
    }
}
