#pragma once
// Stand-ins for the programs the window runs (the engine, the sound
// server's tools, the clipboard), written into a test's own folder that goes
// first on PATH. Each logs its arguments, one line per run, to <name>.log
// and answers as the files beside it say: <name>.out on stdout, <name>.err
// on stderr, the status in <name>.status (0 when absent); files named
// <name>.<arguments joined by "_">.out (and .err, .status) answer those
// arguments only. The engine also
// logs the VOBI_HOME it saw; what came on stdin is kept in <name>.stdin.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <testkit/testkit.hpp>

namespace stand_in {

inline constexpr const char* answering_script = R"SH(#!/bin/sh
here=$(dirname "$0")
name=$(basename "$0")
line="$name"; for a in "$@"; do line="$line [$a]"; done
[ "$name" = vobi-app ] && line="$line VOBI_HOME=$VOBI_HOME"
printf '%s\n' "$line" >> "$here/$name.log"
/bin/cat > "$here/$name.stdin"
key=$(printf '%s_' "$@"); key="$name.${key%_}"
[ -f "$here/$key.out" ] || key="$name"
[ -f "$here/$key.out" ] && /bin/cat "$here/$key.out"
[ -f "$here/$key.err" ] && /bin/cat "$here/$key.err" >&2
[ -p "$here/$name.fifo" ] && printf '%s\n' "$line" > "$here/$name.fifo"
exit "$(/bin/cat "$here/$key.status" 2>/dev/null || echo 0)"
)SH";

class Tools {
public:
    Tools() { std::filesystem::create_directories(bin()); }

    std::filesystem::path bin() const { return dir_ / "bin"; }
    // The PATH with the stand-ins first and the system's tools after them.
    std::string path() const { return bin().string() + ":/usr/bin:/bin"; }

    void install(const std::string& name) const { replace(name, answering_script, 0755); }
    // `args` empty: every run; else only the run with these arguments
    // ("list_short_sources").
    void answer(const std::string& name, std::string_view out, int status = 0, std::string_view err = {},
                const std::string& args = {}) const {
        install(name);
        const std::string key = args.empty() ? name : name + "." + args;
        replace(key + ".out", out);
        replace(key + ".err", err);
        replace(key + ".status", std::to_string(status));
    }
    std::vector<std::string> runs(const std::string& name) const {
        std::vector<std::string> lines;
        const auto log = bin() / (name + ".log");
        if (!std::filesystem::exists(log)) return lines;
        std::istringstream in(testkit::read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string stdin_of(const std::string& name) const { return testkit::read_file(bin() / (name + ".stdin")); }
    // The line the next run writes to <name>.fifo (made by the test), for a
    // run that is not waited for. Opening the pipe waits for a run to open
    // it; an earlier run may still hold it open after its line was read and
    // then close it giving no line, so that one is passed over.
    std::string piped_line(const std::string& name) const {
        for (;;) {
            std::ifstream in(bin() / (name + ".fifo"));
            if (!in.is_open()) return {};
            std::string line;
            if (std::getline(in, line)) return line;
        }
    }

private:
    // Files are replaced, never rewritten in place: a run still going (the
    // code under test may ask in the background) reads the old file whole,
    // and a script being started is never open for writing, which would
    // fail the start or the write ("Text file busy").
    void replace(const std::string& name, std::string_view bytes, ::mode_t mode = 0644) const {
        const auto file = bin() / name;
        const auto temp = bin() / ("." + name + ".new");
        testkit::write_file(temp, bytes);
        ::chmod(temp.c_str(), mode);
        std::filesystem::rename(temp, file);
    }

    testkit::TempDir dir_;
};

}  // namespace stand_in
