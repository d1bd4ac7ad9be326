#include "update/Report.h"
#include "log/Events.h"
#include "net/ProgressMeter.h"
#include "net/Proxy.h"
#include "support/TestSupport.h"
#include "update/ByteRate.h"

#include <gtest/gtest.h>
#include <map>
#include <tuple>

using namespace std::chrono_literals;

TEST(SummaryTest, EachSourceCountsOnceAndTheBytesAreThoseReceived) {
    ProductRecord record;
    record.ProdName = "747 Classic";
    record.Simulator = "P3D";
    ProductReport report;
    report.from = "1.0.0";
    report.to = "1.3.0";
    report.download.files = {FileOutcome::Downloaded, FileOutcome::Downloaded, FileOutcome::Patched,
                             FileOutcome::Copied,     FileOutcome::Copied,     FileOutcome::Copied,
                             FileOutcome::UpToDate,   FileOutcome::Kept};
    report.download.bytesReceived = 3 * 1024 * 1024 + 104858; // 3.1 MiB
    report.removed = 2;
    EXPECT_EQ(summaryLine(record, report, false, 12345ms),
              "Summary for 747 Classic for P3D: 1.0.0 -> 1.3.0; 2 downloaded (3.1 MiB), 1 patched, "
              "3 copied, 1 already up to date, 2 removed, 1 kept; 12.3 s.");
    ProductReport failedEarly;
    failedEarly.from = "1.0.0";
    failedEarly.to = "1.3.0";
    EXPECT_EQ(summaryLine(record, failedEarly, true, 50ms),
              "Summary for 747 Classic for P3D: 1.0.0 -> 1.3.0 failed; 0 downloaded (0.0 MiB), 0 "
              "patched, 0 copied, 0 already up to date, 0 removed, 0 kept; 0.1 s.");
}

TEST(SummaryTest, MebibytesAndSecondsHaveOneDecimal) {
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0.0"}, {52428, "0.0"}, {52429, "0.1"}, {1048576, "1.0"}, {345ull << 20, "345.0"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(mebibytesText(bytes), text) << bytes;
    }
    EXPECT_EQ(secondsText(0ms), "0.0");
    EXPECT_EQ(secondsText(61949ms), "61.9");
}

TEST(ByteRateTest, DigitsWithAnOptionalKOrM) {
    const std::pair<const char*, std::uint64_t> good[] = {{"1", 1},         {"200K", 204800},
                                                          {"200k", 204800}, {"2M", 2097152},
                                                          {"1500", 1500},   {"4096M", 4294967296u}};
    for (const auto& [text, rate] : good) {
        EXPECT_EQ(parseByteRate(text), rate) << text;
    }
    for (const char* bad :
         {"", "0", "0K", "K", "-5", "1.5M", "20 K", "2G", "fast", "18446744073709551616",
          "18014398509481984K", "9223372036854775808", "4097M", "4294967297", "4194305K"}) {
        EXPECT_EQ(parseByteRate(bad), std::nullopt) << bad;
    }
}

TEST(ProgressMeterTest, TimeLeftComesFromTheBytesStillToComeAtTheRecentRate) {
    ProgressMeter meter(4, 10 * 1024 * 1024);
    const auto start = ProgressMeter::Clock::now();
    meter.skipBytes(4 * 1024 * 1024); // already there: done, but no part of the rate
    EXPECT_EQ(meter.secondsLeft(start), -1);
    for (int second = 1; second <= 3; ++second) {
        meter.addBytes(1024 * 1024);
        meter.rate(start + second * 1s);
    }
    // 3 MiB in 3 s, 3 MiB still to come.
    EXPECT_EQ(meter.secondsLeft(start + 3s), 3);
    EXPECT_EQ(meter.text(start + 3s), "  0 of 4 files, 7.0 of 10.0 MiB, 1.0 MiB/s, 0:03 left");
    meter.addBytes(3 * 1024 * 1024);
    EXPECT_EQ(meter.secondsLeft(start + 4s), 0);
}

TEST(ProgressMeterTest, ASlowStartIsForgottenAfterAFewSeconds) {
    ProgressMeter meter(1, 100 * 1024 * 1024);
    const auto start = ProgressMeter::Clock::now();
    meter.rate(start + 30s); // half a minute without a byte (files checked on the disk)
    for (int second = 31; second <= 45; ++second) {
        meter.addBytes(2 * 1024 * 1024);
        meter.rate(start + second * 1s);
    }
    EXPECT_NEAR(meter.rate(start + 45s), 2.0 * 1024 * 1024, 1.0);
    EXPECT_EQ(meter.secondsLeft(start + 45s), 35); // 70 MiB at 2 MiB/s
}

TEST(ProgressMeterTest, ALookAtTheDiskIsSaidOnlyOnceItTakesAWhile) {
    const auto start = CheckMeter::Clock::now();
    CheckMeter meter(10, start);
    meter.fileChecked(start + 500ms);
    EXPECT_FALSE(meter.shown());
    meter.fileChecked(start + 1500ms);
    EXPECT_TRUE(meter.shown());
    EXPECT_EQ(meter.text(), "  Checking the files on the disk: 2 of 10");
}

class EventsTest : public SandboxTest {
protected:
    ~EventsTest() override { events::close(); }
};

TEST_F(EventsTest, OneObjectALineWithTheSchemaFirstAndNothingWithoutAFile) {
    events::emit("run-start", {{"time", "ignored"}});
    const std::string path = dir.file("events.jsonl");
    ASSERT_TRUE(events::open(path));
    events::emit("run-start", {{"time", "2026-12-09T02:00:00Z"}});
    events::emit("file", {{"path", "VEXL 747\\a \"b\".cfg"}, {"outcome", "downloaded"}});
    events::emit("run-end", {{"exit", 0}});
    events::close();
    events::emit("run-end", {{"exit", 1}});
    EXPECT_EQ(readText(path),
              "{\"v\":1,\"event\":\"run-start\",\"time\":\"2026-12-09T02:00:00Z\"}\n"
              "{\"v\":1,\"event\":\"file\",\"outcome\":\"downloaded\",\"path\":"
              "\"VEXL 747\\\\a \\\"b\\\".cfg\"}\n"
              "{\"v\":1,\"event\":\"run-end\",\"exit\":0}\n");
    EXPECT_FALSE(events::open(dir.file("no such folder/events.jsonl")));
}

TEST(ProxyTest, TheEnvironmentNamesTheProxyAsLibcurlReadsIt) {
    const std::map<std::string, std::string> all = {{"http_proxy", "http://plain:3128"},
                                                    {"HTTPS_PROXY", "http://secure:3128"},
                                                    {"ALL_PROXY", "http://any:3128"}};
    const auto lookup = [](const std::map<std::string, std::string>& set) {
        return [set](const char* name) -> std::optional<std::string> {
            const auto found = set.find(name);
            return found == set.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    };
    EXPECT_EQ(environmentProxy("http://updates.example.com/a", lookup(all)), "http://plain:3128");
    EXPECT_EQ(environmentProxy("https://updates.example.com/a", lookup(all)), "http://secure:3128");
    EXPECT_EQ(environmentProxy("https://updates.example.com/a", lookup({{"all_proxy", "p:1"}})),
              "p:1");
    // A web server may set HTTP_PROXY from a request's header; libcurl never reads it.
    EXPECT_EQ(environmentProxy("http://updates.example.com/a", lookup({{"HTTP_PROXY", "evil:1"}})),
              "");
    EXPECT_TRUE(environmentSetsProxies(lookup(all)));
    EXPECT_FALSE(environmentSetsProxies(lookup({{"no_proxy", "*"}})));
}

TEST(ProxyTest, ASystemProxyListIsOneForAllOrOneByScheme) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"proxy:8080", "http", "proxy:8080"},
        {"proxy:8080", "https", "proxy:8080"},
        {"http=web:80;https=secure:443;ftp=files:21", "https", "secure:443"},
        {"http=web:80 https=secure:443", "http", "web:80"},
        {"ftp=files:21", "https", ""},
        {"", "http", ""}};
    for (const auto& [servers, scheme, proxy] : cases) {
        EXPECT_EQ(proxyForScheme(servers, scheme), proxy) << servers << " " << scheme;
    }
}

TEST(ProxyTest, TheBypassListMatchesWildcardsAndLocalNames) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"127.0.0.1", "localhost;127.*", true},
        {"updates.example.com", "*.example.com", true},
        {"UPDATES.Example.com", "*.example.COM", true},
        {"example.com", "*.example.com", false},
        {"updates", "<local>", true},
        {"updates.example.com", "<local>", false},
        {"10.0.0.1", "10.0.0.2, 10.0.0.3", false},
        {"10.0.0.3", "10.0.0.2, 10.0.0.3", true},
        {"anything", "", false}};
    for (const auto& [host, bypass, exempt] : cases) {
        EXPECT_EQ(bypassesProxy(host, bypass), exempt) << host << " " << bypass;
    }
}

TEST(ProxyTest, ALogLineShowsNoCredentials) {
    EXPECT_EQ(proxyShown("http://user:secret@proxy:3128"), "http://proxy:3128");
    EXPECT_EQ(proxyShown("user@proxy:3128"), "proxy:3128");
    EXPECT_EQ(proxyShown("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
    EXPECT_EQ(proxyShown("proxy:3128"), "proxy:3128");
}
