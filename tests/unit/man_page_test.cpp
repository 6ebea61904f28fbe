// The manual page against the tool: every option it documents is one the
// parser takes, with a value exactly where the page shows one; every option
// the parser knows is documented; and every exit status in its table is the
// status the tool really ends with in the case the row describes.
#include "frame_stats.h"
#include "options.h"
#include "settings.h"
#include "sim.h"
#include "test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace lumograb;
using testing_support::Argv;
using testing_support::capture_stdout;
using testing_support::HELP_TEXT;
using testing_support::ToolProcess;

namespace {

std::string read_text(const char *path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The request lines of one section (.SH NAME up to the next .SH).
std::vector<std::string> section(const std::string &page, const std::string &name) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + name;
            continue;
        }
        if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Roff text as it reads: escapes of hyphens and fonts undone, requests'
// names dropped, quotes removed.
std::string plain(std::string s) {
    s = std::regex_replace(s, std::regex(R"(\\f[BIRP])"), "");
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    s = std::regex_replace(s, std::regex(R"(^\.[A-Z]+ ?)"), "");
    s = std::regex_replace(s, std::regex("\""), "");
    return s;
}

// Option name -> takes a value, from the tags of the OPTIONS list.
std::map<std::string, bool> documented_options(const std::string &page) {
    std::map<std::string, bool> options;
    std::vector<std::string> lines = section(page, "OPTIONS");
    const std::regex tag(R"(^\.(BI|B) \\-([a-z]+)( "[^"]+")?$)");
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        if ((lines[i - 1] == ".TP" || lines[i - 1] == ".TQ") && std::regex_match(lines[i], m, tag)) {
            options["-" + m[2].str()] = m[1] == "BI" && m[3].matched;
        }
    }
    return options;
}

// Status -> the text of its row in EXIT STATUS.
std::map<int, std::string> status_table(const std::string &page) {
    std::map<int, std::string> rows;
    std::vector<std::string> lines = section(page, "EXIT STATUS");
    int status = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == ".TP" && i + 1 < lines.size() &&
            std::regex_match(lines[i + 1], std::regex(R"(\.B [0-9]+)"))) {
            status = std::stoi(lines[i + 1].substr(3));
            rows[status];
            ++i;
        } else if (status >= 0) {
            rows[status] += plain(lines[i]) + " ";
        }
    }
    return rows;
}

class ManPage : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        sim::reset();
        page = read_text(LUMOGRAB_MAN_PAGE);
        ASSERT_FALSE(page.empty()) << LUMOGRAB_MAN_PAGE;
    }
    std::string page;
};

TEST_F(ManPage, DocumentsTheOptionsTheParserTakes) {
    const std::map<std::string, bool> options = documented_options(page);
    ASSERT_FALSE(options.empty());
    for (const auto &[name, takes_value] : options) {
        SCOPED_TRACE(name);
        settings_reset();
        int result = 0;
        std::string out;
        if (name == "-help") {
            out = capture_stdout([&] {
                Argv a({name});
                result = process_cmdline(a.argc(), a.argv());
            });
            EXPECT_EQ(result, -1);
            EXPECT_EQ(out, HELP_TEXT);
            continue;
        }
        if (name == "-l") {
            // No node in the simulator: the listing's five lines.
            out = capture_stdout([&] {
                Argv a({name});
                result = process_cmdline(a.argc(), a.argv());
            });
            EXPECT_EQ(result, -1);
            EXPECT_EQ(out.rfind("\nunable to open /dev/video0 for capture device.\n", 0), 0u) << out;
            continue;
        }
        if (name == "-ctrls") {
            // Taken silently, and the argument after it is the next name.
            out = capture_stdout([&] {
                Argv a({name, "-m", "2"});
                result = process_cmdline(a.argc(), a.argv());
            });
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(g_list_controls, 1);
            EXPECT_EQ(g_capture_mode, 2);
            continue;
        }
        ASSERT_TRUE(takes_value) << "the page shows no value for an option that is neither "
                                    "-help, -l nor -ctrls";
        // Taken with its value, silently; refused without one.
        out = capture_stdout([&] {
            Argv a({name, "1"});
            result = process_cmdline(a.argc(), a.argv());
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "");
        out = capture_stdout([&] {
            Argv a({name});
            result = process_cmdline(a.argc(), a.argv());
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, HELP_TEXT);
    }
}

TEST_F(ManPage, LeavesNoOptionOut) {
    const std::map<std::string, bool> options = documented_options(page);
    std::set<std::string> known;
    // Every option name the parser's source spells out, and those the help
    // text shows.
    const std::string source = read_text(LUMOGRAB_OPTIONS_SOURCE);
    const std::regex literal(R"re("(-[a-z]+)")re");
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
        known.insert((*it)[1]);
    }
    const std::string help = HELP_TEXT;
    const std::regex shown(R"((^| )(-[a-z]+) <)");
    for (std::sregex_iterator it(help.begin(), help.end(), shown), end; it != end; ++it) {
        known.insert((*it)[2]);
    }
    ASSERT_GE(known.size(), 10u) << "the parser's option names were not found";
    for (const std::string &name : known) {
        EXPECT_EQ(options.count(name), 1u) << name << " is not in the page's OPTIONS";
    }
    // And the synopsis names every option too.
    const std::vector<std::string> synopsis = section(page, "SYNOPSIS");
    std::string syn;
    for (const std::string &l : synopsis) {
        syn += plain(l) + " ";
    }
    for (const auto &entry : options) {
        EXPECT_NE(syn.find(entry.first + " "), std::string::npos) << entry.first << " not in SYNOPSIS";
    }
}

// The statistics line as the page spells it, its placeholders turned into
// the digits they stand for, must match what the tool prints.
TEST_F(ManPage, StatisticsLineIsWhatTheToolPrints) {
    std::string documented;
    for (const std::string &l : section(page, "OUTPUT")) {
        if (l.rfind(".B pass N: ", 0) == 0) {
            documented = plain(l);
        }
    }
    ASSERT_FALSE(documented.empty()) << "OUTPUT has no statistics line";
    std::string pattern = std::regex_replace(documented, std::regex(R"([.])"), R"(\.)");
    pattern = std::regex_replace(pattern, std::regex(R"(S\\.SSS)"), R"([0-9]+\.[0-9]{3})");
    pattern = std::regex_replace(pattern, std::regex(R"(R\\.RR)"), R"([0-9]+\.[0-9]{2})");
    pattern = std::regex_replace(pattern, std::regex(R"(\b[NFDE]\b)"), "[0-9]+");
    pattern = std::regex_replace(pattern, std::regex(R"(L\\.L/M\\.M/X\\.X)"),
                                 R"(-?[0-9]+\.[0-9]/-?[0-9]+\.[0-9]/-?[0-9]+\.[0-9])");
    pattern = std::regex_replace(pattern, std::regex(R"(-J\\.J/\+K\\.K)"),
                                 R"([-+][0-9]+\.[0-9]/[-+][0-9]+\.[0-9])");
    FrameStats stats;
    const uint32_t flags[] = {0, V4L2_BUF_FLAG_ERROR, 0};
    const uint32_t seqs[] = {4, 5, 9};
    for (int i = 0; i < 3; ++i) {
        timeval tv{};
        tv.tv_sec = 100 + i;
        stats.add(seqs[i], tv, flags[i] | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        stats.shown(tv, (100 + i) * 1000000LL + 16700 * (i + 1));
    }
    const std::string out = capture_stdout([&] { print_frame_stats(2, stats); });
    EXPECT_EQ(out, "pass 2: 3 frames in 2.000 s, 1.00 fps, 3 dropped, 1 broken, latency "
                   "16.7/33.4/50.1 ms, jitter +0.0/+0.0 ms\n");
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern + "\n"))) << pattern << "\n" << out;
}

TEST_F(ManPage, StatusTableIsWhatTheToolReturns) {
    const std::map<int, std::string> rows = status_table(page);
    ASSERT_FALSE(rows.empty());
    const std::string rec = ::testing::TempDir() + "lumograb-man-" + std::to_string(getpid()) + ".yuv";
    // Each case names the words of the row that describes it.
    struct Case {
        const char *row_words;
        const char *scenario;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"help text", "camera", {"-help"}},
        {"bad command line", "camera", {"-bogus", "1"}},
        {"device listing", "none", {"-l"}},
        {"setup failed", "none", {}},
        {"time was up", "small-camera-fb-virtual", {"-t", "1", "-loop", "1"}},
        {"time was up", "camera", {"-t", "0", "-of", rec}},
        {"failure of the run", "camera", {"-t", "0"}},
        {"failure of the run", "camera", {"-t", "0", "-of", "/nonexistent/dir/rec.yuv"}},
    };
    std::set<int> seen;
    for (const Case &c : cases) {
        std::string what = std::string(c.scenario);
        for (const std::string &a : c.args) {
            what += " " + a;
        }
        SCOPED_TRACE(what);
        int row = -1;
        for (const auto &[status, text] : rows) {
            if (text.find(c.row_words) != std::string::npos) {
                EXPECT_EQ(row, -1) << "two rows say \"" << c.row_words << "\"";
                row = status;
            }
        }
        ASSERT_NE(row, -1) << "no row says \"" << c.row_words << "\"";
        ToolProcess p(c.scenario, c.args);
        auto r = p.finish(20000);
        EXPECT_EQ(r.status, row) << r.out;
        seen.insert(r.status);
    }
    std::remove(rec.c_str());
    for (const auto &entry : rows) {
        EXPECT_EQ(seen.count(entry.first), 1u) << "no case ends with status " << entry.first;
    }
}

} // namespace
