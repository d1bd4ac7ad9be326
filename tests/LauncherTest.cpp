#include "support/ProgramFixture.h"
#include "system/BinaryPatch.h"
#include "system/RunningProcess.h"

#include <chrono>
#include <set>
#include <sstream>

using nlohmann::json;

// What launchers and schedulers use besides the log: --check, --events, --max-rate and proxies.
class LauncherTest : public ProgramFixture {
protected:
    // Every file of the test's folder with its bytes, but those a run always writes (the log, the
    // lock, the console's copies), and the recorded version.
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> files;
        const std::set<std::string> written = {"vexl_updater_log.txt", "vexl_updater.lock",
                                               "console.txt", "progress.txt", "test-log.txt"};
        for (boost::filesystem::recursive_directory_iterator it(dir.path()), end; it != end; ++it) {
            if (written.count(it->path().filename().string()) == 0) {
                files[it->path().string()] = boost::filesystem::is_directory(it->path())
                                                 ? "(folder)"
                                                 : readFile(it->path().string());
            }
        }
        files["DisplayVersion"] = displayVersion();
        return files;
    }

    // The events file as JSON values, failing the test on a line that is not one.
    std::vector<json> readEvents(const std::string& path) {
        std::vector<json> values;
        std::istringstream lines(readText(path));
        for (std::string line; std::getline(lines, line);) {
            values.push_back(json::parse(line, nullptr, false));
            EXPECT_FALSE(values.back().is_discarded()) << line;
            EXPECT_EQ(values.back().value("v", 0), 1) << line;
        }
        return values;
    }

    static std::vector<std::string> namesOf(const std::vector<json>& events) {
        std::vector<std::string> names;
        for (const json& event : events) {
            if (event["event"] != "progress") {
                names.push_back(event["event"]);
            }
        }
        return names;
    }

    void publishProduct(const Files& files) {
        publish(3, 110, files);
        service.setProductsText(1, productInfo({record(3)}));
    }
};

TEST_F(LauncherTest, CheckSaysAnUpdateIsWaitingWithExitCode4AndChangesNothing) {
    writeFile(local(simulatorFolder() + "VEXL 747\\aircraft.cfg"), "old config");
    boost::filesystem::create_directories(local(updaterFolder())); // as the last run left it
    publishProduct({{"VEXL 747\\aircraft.cfg", {"VEXL 747", std::string(2 << 20, 'a')}},
                    {"VEXL 747\\fmc.gau", {"VEXL 747", std::string(512 << 10, 'f')}},
                    {"VEXL 747\\readme.txt", {"VEXL 747", "x"}}});
    const auto before = tree();
    const Outcome outcome = runProgram({"--check"});
    EXPECT_EQ(outcome.exitCode, 4);
    EXPECT_TRUE(programLogged(
        "[VEXL 1] Update waiting for 747 Classic for P3D: 1.1.0 -> 1.2.0 (3 files, 2.5 MiB)."));
    EXPECT_EQ(lastLogLines(2),
              (std::vector<std::string>{"[VEXL 1] Run result: update waiting (exit 4)",
                                        "[VEXL 1] Done."}));
    EXPECT_EQ(tree(), before);
    for (const std::string& request : service.server.requests()) {
        EXPECT_EQ(request.find("/files/"), std::string::npos) << request;
    }
}

// A patch counts as its bytes, a file already in place as none: 1 MiB will come of 3.5 listed.
TEST_F(LauncherTest, CheckCountsTheBytesTheUpdateWillReceive) {
    std::string old(2 << 20, 'a');
    const std::string changed = std::string(old).replace(1000, 6, "edited");
    writeFile(local(simulatorFolder() + "VEXL 747\\aircraft.cfg"), old);
    writeFile(local(simulatorFolder() + "VEXL 747\\fmc.gau"), std::string(512 << 10, 'f'));
    publishProduct({{"VEXL 747\\aircraft.cfg", {"VEXL 747", changed}},
                    {"VEXL 747\\fmc.gau", {"VEXL 747", std::string(512 << 10, 'f')}},
                    {"VEXL 747\\readme.txt", {"VEXL 747", std::string(1 << 20, 'r')}}});
    service.setPatchList(3, 110,
                         json::array({service.setPatch(3, "VEXL 747\\aircraft.cfg", old, changed,
                                                       makePatch(old, changed))}));
    EXPECT_EQ(runProgram({"--check"}).exitCode, 4);
    EXPECT_TRUE(programLogged(
        "[VEXL 1] Update waiting for 747 Classic for P3D: 1.1.0 -> 1.2.0 (3 files, 1.0 MiB)."));
}

TEST_F(LauncherTest, CheckEndsWith0WhenCurrentAnd2WhenTheServiceIsDown) {
    ProductRecord current = record(3);
    current.PVDec = "1.1.0";
    service.setProductsText(1, productInfo({current}));
    boost::filesystem::create_directories(local(updaterFolder()));
    const auto before = tree();
    EXPECT_EQ(runProgram({"--check"}).exitCode, 0);
    EXPECT_TRUE(programLogged("[VEXL 1] 747 Classic for P3D is up to date (1.1.0)."));
    EXPECT_EQ(lastLogLines(2)[0], "[VEXL 1] Run result: complete (exit 0)");
    EXPECT_EQ(tree(), before);

    service.server.stop();
    EXPECT_EQ(runProgram({"--check"}, quickRetries()).exitCode, 2);
    EXPECT_EQ(lastLogLines(1)[0], "[VEXL 1] Run result: aborted (exit 2)");
    EXPECT_EQ(tree(), before);
}

TEST_F(LauncherTest, TheEventsOfAnUpdateAreJsonLinesInOrderEndingWithTheExitCode) {
    Files twenty;
    for (int i = 1; i <= 20; ++i) {
        const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin";
        twenty["VEXL 747\\" + name] = {"VEXL 747", std::string(64 << 10, static_cast<char>(i))};
    }
    publishProduct(twenty);
    const std::string path = dir.file("events.jsonl");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgram({"--events", path}).exitCode, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::vector<json> events = readEvents(path);
    std::vector<std::string> expected = {"run-start", "product-start"};
    expected.insert(expected.end(), 20, "file");
    expected.insert(expected.end(), {"product-end", "run-end"});
    EXPECT_EQ(namesOf(events), expected);
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(events.front()["time"].get<std::string>().size(), 20u); // 2026-12-09T02:00:00Z
    EXPECT_EQ(events[1], (json{{"v", 1},
                               {"event", "product-start"},
                               {"product", "747 Classic"},
                               {"simulator", "P3D"},
                               {"from", "1.1.0"},
                               {"to", "1.2.0"}}));
    std::vector<std::string> paths;
    int progress = 0;
    for (const json& event : events) {
        if (event["event"] == "file") {
            EXPECT_EQ(event["outcome"], "downloaded");
            paths.push_back(event["path"]);
        }
        if (event["event"] == "progress") {
            ++progress;
            EXPECT_EQ(event["files_total"], 20);
            EXPECT_LE(event["bytes_done"].get<std::uint64_t>(), 20u * 64 * 1024);
        }
    }
    std::vector<std::string> inOrder;
    for (const auto& [filePath, file] : twenty) {
        inOrder.push_back(filePath);
    }
    EXPECT_EQ(paths, inOrder);
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 4 * seconds + 1);
    const json& productEnd = events[events.size() - 2];
    EXPECT_EQ(productEnd["outcome"], "updated");
    EXPECT_EQ(productEnd["downloaded"], 20);
    EXPECT_EQ(productEnd["bytes_received"], 20 * 64 * 1024);
    EXPECT_EQ(events.back(), (json{{"v", 1}, {"event", "run-end"}, {"exit", 0}}));
    const auto lines = programLog();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return maskSeconds(line) == "[VEXL 1] Received 1.3 MiB in _ s.";
                            }),
              1);
}

// Every file of the phase is told, whatever brought it; a first install starts from "none".
TEST_F(LauncherTest, EachFileHasItsEventAndAFirstInstallStartsFromNone) {
    registry.seed({{RegistryRoot::CurrentUser, "Software\\Sim", "AppPath", simulatorFolder()}});
    ProductRecord fresh = record(3);
    fresh.MinVersion = 0;
    service.setProductsText(1, productInfo({fresh}));
    const std::string bytes(300 << 10, 'b');
    publish(3, 0,
            {{"VEXL 747\\a.cfg", {"VEXL 747", "a"}},
             {"VEXL 747\\b.bin", {"VEXL 747", bytes}},
             {"VEXL 747\\c.bin", {"VEXL 747", bytes}},
             {"VEXL 747\\d.cfg", {"VEXL 747", "d"}}});
    writeFile(local(simulatorFolder() + "VEXL 747\\a.cfg"), "a");
    const std::string path = dir.file("events.jsonl");
    const Outcome outcome = runProgram({"--events", path});
    EXPECT_EQ(outcome.exitCode, 0);

    const std::vector<json> events = readEvents(path);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1]["from"], nullptr);
    std::vector<std::pair<std::string, std::string>> files;
    for (const json& event : events) {
        if (event["event"] == "file") {
            files.emplace_back(event["path"], event["outcome"]);
        }
    }
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {"VEXL 747\\a.cfg", "up-to-date"},
                         {"VEXL 747\\b.bin", "downloaded"},
                         {"VEXL 747\\c.bin", "copied"},
                         {"VEXL 747\\d.cfg", "downloaded"}}));
    EXPECT_TRUE(
        programLogged("[VEXL 1] VEXL 747\\c.bin copied from VEXL 747\\b.bin (same digest)."));
    const auto lines = programLog();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return maskSeconds(line) ==
                                       "[VEXL 1] Summary for 747 Classic for P3D: none -> 1.2.0; 2 "
                                       "downloaded (0.3 MiB), 0 patched, 1 copied, 1 already up to "
                                       "date, 0 removed, 0 kept; _ s.";
                            }),
              1);
    // Before anything came, all of it was still to come: the up-to-date and the copied file count
    // nothing.
    EXPECT_EQ(outcome.errors.substr(0, outcome.errors.find('\n')),
              "  0 of 4 files, 0.0 of 0.3 MiB, 0.0 MiB/s, --:-- left");
}

TEST_F(LauncherTest, AFailingFileShowsInItsFileEventAndTheRunEndsWith3) {
    publishProduct(
        {{"VEXL 747\\a.cfg", {"VEXL 747", "a"}}, {"VEXL 747\\b.cfg", {"VEXL 747", "b"}}});
    service.setFile(1, "VEXL 747\\b.cfg", "tampered");
    const std::string path = dir.file("events.jsonl");
    EXPECT_EQ(runProgram({"--events", path}).exitCode, 3);
    const std::vector<json> events = readEvents(path);
    std::vector<json> files;
    std::copy_if(events.begin(), events.end(), std::back_inserter(files),
                 [](const json& event) { return event["event"] == "file"; });
    EXPECT_EQ(
        files,
        (std::vector<json>{
            {{"v", 1}, {"event", "file"}, {"outcome", "downloaded"}, {"path", "VEXL 747\\a.cfg"}},
            {{"v", 1}, {"event", "file"}, {"outcome", "failed"}, {"path", "VEXL 747\\b.cfg"}}}));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2]["outcome"], "failed");
    EXPECT_EQ(events.back()["exit"], 3);
}

TEST_F(LauncherTest, MaxRateHoldsA1MiBDownloadToItsRate) {
    publishProduct({{"VEXL 747\\big.bin", {"VEXL 747", std::string(1 << 20, 'b')}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgram({"--max-rate", "256K"}).exitCode, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 3.5); // 1 MiB at 256 KiB/s is 4 s
}

TEST_F(LauncherTest, TheProxyOfTheEnvironmentCarriesTheRequestsUnlessTheHostIsExempt) {
    LoopbackServer proxy;
    proxy.answer(VEXL_SERVICE_URL "products/P3D/744/1.json", "[]");
    proxy.answer(VEXL_SERVICE_URL "products/P3D/744/2.json", "[]");
    const std::map<std::string, std::string> viaProxy = {{"http_proxy", proxy.url("")}};
    service.setProductsText(1, R"([{"not": "what the proxy answers"}])");
    EXPECT_EQ(runProgram({}, viaProxy).exitCode, 0);
    EXPECT_EQ(proxy.count(VEXL_SERVICE_URL "products/P3D/744/1.json"), 1);
    EXPECT_TRUE(service.server.requests().empty());

    service.setProductsText(1, "[]");
    std::map<std::string, std::string> exempt = viaProxy;
    exempt["no_proxy"] = "127.0.0.1";
    EXPECT_EQ(runProgram({}, exempt).exitCode, 0);
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(service.server.requests().size(), 2u);
}

TEST_F(LauncherTest, AProxyThatAsksForCredentialsSaysHowToGiveThem) {
    LoopbackServer proxy;
    proxy.answer(VEXL_SERVICE_URL "products/P3D/744/1.json", "credentials please", 407);
    EXPECT_EQ(
        runProgram({}, {{"http_proxy", "http://someone@" + proxy.url("").substr(7)}}).exitCode, 2);
    EXPECT_TRUE(
        programLogged("[VEXL 2] The proxy at " + proxy.url("") +
                      " asks for credentials; set https_proxy=http://user:password@host:port"));
    EXPECT_EQ(proxy.count(VEXL_SERVICE_URL "products/P3D/744/1.json"), 1); // never retried
}

// While the simulator runs from its folder, the update is downloaded and waits (exit 4), with
// nothing of the simulator's touched; the run after it closes installs the downloaded files
// without asking for one again.
TEST_F(LauncherTest, ARunningSimulatorKeepsTheUpdateDownloadedForTheNextRun) {
    writeFile(dir.file("Sim/VEXL 747/aircraft.cfg"), "old config");
    publishProduct({{"VEXL 747\\aircraft.cfg", {"VEXL 747", "new config"}},
                    {"VEXL 747\\fmc.gau", {"VEXL 747", "fmc"}}});
    testplatform::ProcessHandle simulator = startSimulator(dir.file("Sim"));
    const std::string image = platform::processRunningInside(dir.file("Sim")).value_or("none");
    const std::string running = "[VEXL 1] 747 Classic for P3D: the simulator is running (" + image +
                                "); the update to 1.2.0 ";

    EXPECT_EQ(runProgram({"--check"}).exitCode, 4);
    EXPECT_TRUE(programLogged(running + "will be installed by a run after it closes."));
    EXPECT_EQ(runProgram().exitCode, 4);
    EXPECT_TRUE(programLogged(running + "is downloaded and will be installed by the next run."));
    std::string summary;
    for (const std::string& line : programLog()) {
        summary = line.rfind("[VEXL 1] Summary for ", 0) == 0 ? maskSeconds(line) : summary;
    }
    EXPECT_EQ(summary, "[VEXL 1] Summary for 747 Classic for P3D: 1.1.0 -> 1.2.0 waiting; 2 "
                       "downloaded (0.0 MiB), 0 patched, 0 copied, 0 already up to date, 0 "
                       "removed, 0 kept; _ s.");
    EXPECT_EQ(lastLogLines(2)[0], "[VEXL 1] Run result: update waiting (exit 4)");
    EXPECT_EQ(readFile(dir.file("Sim/VEXL 747/aircraft.cfg")), "old config");
    EXPECT_FALSE(fileExists(dir.file("Sim/VEXL 747/fmc.gau")));
    EXPECT_EQ(displayVersion(), "1.1.0");

    testplatform::killProcess(*simulator);
    testplatform::finishProcess(std::move(simulator));
    const std::size_t asked = service.server.requests().size();
    EXPECT_EQ(runProgram().exitCode, 0);
    EXPECT_EQ(readFile(dir.file("Sim/VEXL 747/aircraft.cfg")), "new config");
    EXPECT_EQ(displayVersion(), "1.2.0");
    const std::vector<std::string> requests = service.server.requests();
    for (std::size_t i = asked; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].find("/files/"), std::string::npos) << requests[i];
    }
}

// Who knows better can install beside the running simulator; only a file in use then fails.
TEST_F(LauncherTest, InstallWhileRunningInstallsBesideTheRunningSimulator) {
    writeFile(dir.file("Sim/VEXL 747/aircraft.cfg"), "old config");
    publishProduct({{"VEXL 747\\aircraft.cfg", {"VEXL 747", "new config"}}});
    testplatform::ProcessHandle simulator = startSimulator(dir.file("Sim"));
    EXPECT_EQ(runProgram({"--install-while-running"}).exitCode, 0);
    EXPECT_EQ(readFile(dir.file("Sim/VEXL 747/aircraft.cfg")), "new config");
    EXPECT_EQ(displayVersion(), "1.2.0");
    testplatform::killProcess(*simulator);
    testplatform::finishProcess(std::move(simulator));
}
