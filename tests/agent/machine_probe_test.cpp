/*
 * Tests the machine probe against temporary folders and against a fixture machine tree read
 * through `settings.root`. The pure helpers are checked first: the media-extension rule,
 * process-name matching, GPU CSV parsing and the watch-list order. Next come the newest-file walk,
 * a fake `nvidia-smi` script placed first on PATH, and full probes whose counters are rewritten
 * between readings to give worked rates. Last come per-reader fault injection and `collect`'s
 * reuse of a fresh status. `TempTree` gives each test its own directory and back-dated files, and
 * `GpuToolTest` adds the tool script and a count of its runs.
 */
#include "agent/machine_probe.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "net/scoped_environment.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixture machine tree used as `settings.root`, under which the probe reads paths such as
// proc/stat and proc/net/dev.
const fs::path kMachine = fs::path(TVM_TEST_DATA_DIR) / "machine";

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` fills in the XXXXXX suffix in place, hence the writable buffer of a string that
    // then names the test's own directory.
    std::string tmpl = (fs::path(::testing::TempDir()) / "tvm-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error-code overload keeps teardown from throwing if removal fails.
    fs::remove_all(dir_, ec);
  }
  // A file whose last write lies `age` before now.
  fs::path file(const fs::path& relative, std::chrono::seconds age = 0s, const std::string& body = "x") {
    const fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    // Set after writing, since the write itself would move the modification time back to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  fs::path dir_;
};

TEST(MediaFileTest, ExtensionRule) {
  struct Case {
    const char* path;
    bool media;
  };
  // The extension after the last dot decides, matched without case; a name that is only an
  // extension, a trailing space, a longer extension, or a dot in a folder name does not count, and
  // bytes that are not text count only in the stem.
  const Case cases[] = {
      {"/v/clip.MP4", true}, {"/v/a.b.mkv", true},   {"/v/x.m2ts", true},     {"/v/x.webm", true},
      {"/v/x.ts", true},     {"rel.wav", true},      {"/v/notes.txt", false}, {"/v/.mp4", false},
      {"/v/clip.", false},   {"/v/clip", false},     {"/v/..", false},        {"/v/", false},
      {"", false},           {"/v.mp4/clip", false}, {"/v/x.mp\xff", false},  {"/v/\xff.mov", true},
      {"/v/x.mp4 ", false},  {"/v/x.mpeg4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_media_file(c.path), c.media) << c.path;
}

TEST(ProcessNameTest, VmixAndObs) {
  struct Case {
    const char* name;
    bool vmix, obs;
  };
  // vMix names match by prefix without case, and "vmi" is too short; OBS matches only as obs,
  // obs64 or obs32 with an optional .exe, not the obs- helper processes. Some names are cut short,
  // as process names are.
  const Case cases[] = {
      {"vMix64.exe", true, false},
      {"vMixNDIHelper.e", true, false},
      {"vmi", false, false},
      {"obs", false, true},
      {"OBS.exe", false, true},
      {"obs64.exe", false, true},
      {"obs32", false, true},
      {"obs-browser-pag", false, false},
      {"obs-ffmpeg-mux", false, false},
      {"Web (x) Content", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_vmix_process(c.name), c.vmix) << c.name;
    EXPECT_EQ(is_obs_process(c.name), c.obs) << c.name;
  }
}

TEST(GpuCsvTest, Lines) {
  // Blank and whitespace-only lines are skipped; "[N/A]" and a missing sixth field leave that
  // value empty.
  const auto gpus = parse_gpu_csv(
      "NVIDIA RTX 4000, 12, 55, 800, 8192, 3\r\n\n  \nQuadro, 12, [N/A], 800, 8192\nX,1,2,3,4,5,6\n");
  ASSERT_EQ(gpus.size(), 3U);
  EXPECT_EQ(gpus[0].name, "NVIDIA RTX 4000");
  EXPECT_EQ(gpus[0].utilPct, 12.0);
  EXPECT_EQ(gpus[0].tempC, 55.0);
  EXPECT_EQ(gpus[0].memUsedMb, 800.0);
  EXPECT_EQ(gpus[0].memTotalMb, 8192.0);
  EXPECT_EQ(gpus[0].encoderPct, 3.0);  // the carriage return is trimmed
  EXPECT_EQ(gpus[1].name, "Quadro");
  EXPECT_EQ(gpus[1].utilPct, 12.0);
  EXPECT_FALSE(gpus[1].tempC.has_value());
  EXPECT_EQ(gpus[1].memTotalMb, 8192.0);
  EXPECT_FALSE(gpus[1].encoderPct.has_value());
  EXPECT_EQ(gpus[2].encoderPct, 5.0);  // a seventh field is ignored
  EXPECT_TRUE(parse_gpu_csv("").empty());
  // Only the first value is checked: "nan" is not accepted as a utilisation.
  EXPECT_FALSE(parse_gpu_csv("G, nan, inf, 1e3, -, 0x10")[0].utilPct.has_value());
}

TEST(WatchListTest, DefaultsThenArgumentsThenConfiguredEntries) {
  // Defaults come first, then arguments, then configured entries. Configured entries that are
  // empty or only spaces are dropped, and the others are kept verbatim, leading space and all.
  EXPECT_EQ(build_watch_list({"/home/a/Videos", "/home/a"}, {"/rec"}, {"  ", " /x", "/y", ""}),
            (std::vector<std::string>{"/home/a/Videos", "/home/a", "/rec", " /x", "/y"}));
}

TEST_F(TempTree, NewestFileDownToThreeLevels) {
  file("old.mp4", 100s);
  const auto deep = file("a/b/c/clip.MP4", 50s, "12345");
  // Though newest, it lies deeper than the walk goes, so the three-level file wins.
  file("a/b/c/d/newest.mp4", 1s);  // four levels below: never looked at
  file("a/notes.txt", 0s);
  file("a/.mp4", 0s);
  const auto found = newest_watched_file(dir_.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(found.has_value());
  // `folder` is the watched folder given, not the file's own parent.
  EXPECT_EQ(found->folder, dir_.string());
  EXPECT_EQ(found->path, deep.string());
  EXPECT_EQ(found->size, 5U);
  EXPECT_GE(found->modifiedAgoS, 49U);
  // The upper bound leaves room for a slow run between writing the file and probing.
  EXPECT_LE(found->modifiedAgoS, 60U);
}

TEST_F(TempTree, FolderThatYieldsNothing) {
  file("notes.txt");
  EXPECT_FALSE(newest_watched_file(dir_.string(), std::chrono::system_clock::now()).has_value());
  // A missing folder gives nothing rather than an error.
  EXPECT_FALSE(
      newest_watched_file((dir_ / "missing").string(), std::chrono::system_clock::now()).has_value());
  // A file given in place of a folder gives nothing either.
  EXPECT_FALSE(
      newest_watched_file((dir_ / "notes.txt").string(), std::chrono::system_clock::now()).has_value());
}

TEST_F(TempTree, FutureTimeGivesZeroAge) {
  file("clip.mov", 0s);
  // "Now" is an hour before the file's time; the age is clamped at zero instead of going negative.
  const auto found = newest_watched_file(dir_.string(), std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->modifiedAgoS, 0U);
}

TEST_F(TempTree, EqualTimesKeepTheFirstListed) {
  const auto a = file("a.mp4");
  const auto b = file("b.mp4");
  fs::last_write_time(b, fs::last_write_time(a));
  // The test reads the listing order instead of assuming one, since directory order is not
  // defined.
  const fs::path first = fs::directory_iterator(dir_)->path();
  const auto found = newest_watched_file(dir_.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, first.string());
}

TEST_F(TempTree, WalkStopsAfterSixThousandEntries) {
  // The sub-folder's file is the walk's 6,000th entry with 5,998 other files
  // beside the sub-folder, and its 6,001st with one more.
  const fs::path w = dir_ / "w";
  fs::create_directories(w);
  // Empty .txt files fill the count without being media.
  for (int i = 0; i < 5998; ++i) std::ofstream(w / ("f" + std::to_string(i) + ".txt"));
  file("w/sub/clip.mp4");
  EXPECT_TRUE(newest_watched_file(w.string(), std::chrono::system_clock::now()).has_value());
  std::ofstream(w / "one-more.txt");
  EXPECT_FALSE(newest_watched_file(w.string(), std::chrono::system_clock::now()).has_value());
}

TEST_F(TempTree, LinksInsideAreNotFollowed) {
  const auto outside = file("outside/real.mp4", 0s);
  fs::create_directories(dir_ / "w");
  file("w/old.mkv", 100s);
  // Neither the folder link nor the file link is followed, so the older real file inside w wins
  // over the newer target.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "w" / "folder-link");
  fs::create_symlink(outside, dir_ / "w" / "file-link.mp4");
  const auto found = newest_watched_file((dir_ / "w").string(), std::chrono::system_clock::now());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, (dir_ / "w" / "old.mkv").string());

  // A watched folder that is itself a link is walked at its target.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "watched-link");
  const auto through =
      newest_watched_file((dir_ / "watched-link").string(), std::chrono::system_clock::now());
  ASSERT_TRUE(through.has_value());
  // The path is reported through the link, not resolved to its target.
  EXPECT_EQ(through->path, (dir_ / "watched-link" / "real.mp4").string());
}

TEST_F(TempTree, NamesThatAreNotUtf8) {
  file("grava\xe7\xe3o.mp4", 0s);  // Latin-1 bytes
  file("x.mp\xff", 0s);            // its extension is not text: not media
  const auto found = newest_watched_file(dir_.string(), std::chrono::system_clock::now());
  ASSERT_TRUE(found.has_value());
  // The file with the non-text stem is still found; its reported path has each invalid byte
  // replaced, so it differs from the name written.
  EXPECT_EQ(found->path, (dir_ / "grava\xef\xbf\xbd\xef\xbf\xbdo.mp4").string());
}

TEST_F(TempTree, MediaFileInfoOfOnePath) {
  const auto p = file("clip.mp4", 30s, "abc");
  const auto info = media_file_info(p.string());
  ASSERT_TRUE(info.has_value());
  // Empty because no watched folder was involved.
  EXPECT_EQ(info->folder, "");
  EXPECT_EQ(info->path, p.string());
  EXPECT_EQ(info->size, 3U);
  EXPECT_GE(info->modifiedAgoS, 29U);
  EXPECT_FALSE(media_file_info((dir_ / "none.mp4").string()).has_value());
}

// A stand-in for nvidia-smi, first on PATH, that counts its runs.
class GpuToolTest : public TempTree {
 protected:
  void tool(const std::string& body) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path script = bin / "nvidia-smi";
    // Each run appends a line to `runs` before the body, so a run that hangs or fails is counted
    // too.
    std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir_ / "runs").string() << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Prepended, so this script is found before any real tool.
    env_.set("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  }
  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  MachineProbe probe(std::chrono::milliseconds limit = 10s) {
    ProbeSettings settings;
    settings.root = kMachine;
    settings.gpu_tool_limit = limit;
    // Zero interval makes the tool due at every probe; the limit is how long a run may take before
    // it is killed.
    settings.gpu_interval = 0ms;
    return MachineProbe("sala-1", settings);
  }
  net::testing::ScopedEnvironment env_;
};

TEST_F(GpuToolTest, SuccessIsReadAtEveryDueProbe) {
  tool("echo 'RTX A2000, 40, 61, 1200, 6144, 7'");
  auto p = probe();
  const auto first = p.probe({});
  ASSERT_EQ(first.gpus.size(), 1U);
  EXPECT_EQ(first.gpus[0].name, "RTX A2000");
  EXPECT_EQ(first.gpus[0].encoderPct, 7.0);
  // A second run gives the same parse, and the count shows that the tool ran again rather than its
  // result being reused.
  EXPECT_EQ(p.probe({}).gpus, first.gpus);
  EXPECT_EQ(runs(), 2);
}

TEST_F(GpuToolTest, FailureTurnsTheToolOffForGood) {
  // Valid output with a non-zero exit still counts as failure, and the one run shows the tool is
  // never tried again.
  tool("echo 'RTX, 1, 2, 3, 4, 5'; exit 9");
  auto p = probe();
  EXPECT_TRUE(p.probe({}).gpus.empty());
  EXPECT_TRUE(p.probe({}).gpus.empty());
  EXPECT_EQ(runs(), 1);
}

TEST_F(GpuToolTest, HangIsKilledAtTheLimitAndCountsAsFailure) {
  // `exec` makes the sleep the tool's own process, so the kill at 100 ms reaches it.
  tool("exec sleep 30");
  auto p = probe(100ms);
  EXPECT_TRUE(p.probe({}).gpus.empty());
  EXPECT_TRUE(p.probe({}).gpus.empty());
  EXPECT_EQ(runs(), 1);
}

TEST_F(GpuToolTest, MissingToolGivesNoGpus) {
  // PATH names a folder that does not exist, so no tool can be found.
  env_.set("PATH", (dir_ / "empty").string().c_str());
  auto p = probe();
  EXPECT_TRUE(p.probe({}).gpus.empty());
}

TEST(MachineProbeTest, StatusFromAFixtureMachine) {
  ProbeSettings settings;
  settings.root = kMachine;
  // A name that resolves nowhere, so no GPU tool runs in this case.
  settings.gpu_tool = "tvm-no-such-gpu-tool";
  MachineProbe probe("sala-1", settings);
  const auto first = probe.probe({});
  EXPECT_EQ(first.agent, "tarvo-vondra-agent");
  EXPECT_EQ(first.version, "1.1.0");
  EXPECT_EQ(first.hostname, "sala-1");
  EXPECT_DOUBLE_EQ(first.mem, 75.0);
  EXPECT_TRUE(first.vmixRunning);
  EXPECT_TRUE(first.obsRunning);
  // On first sight of the processes there is no earlier tick count, so the share is zero rather
  // than absent.
  EXPECT_EQ(first.swCpu, std::optional<double>(0.0));  // first sight of the processes
  EXPECT_FALSE(first.netTxMbps.has_value());           // rates start with the second probe
  EXPECT_FALSE(first.netRxMbps.has_value());
  EXPECT_EQ(first.acOnline, std::optional<bool>(true));
  EXPECT_EQ(first.batteryPct, std::optional<std::uint8_t>(87));
  EXPECT_FALSE(first.srtCapture.has_value());
  EXPECT_GT(first.uptimeS, 0U);
  // Of the fixture's disks only / exists on this machine.
  ASSERT_EQ(first.disks.size(), 1U);
  EXPECT_EQ(first.disks[0].mount, "/");
  EXPECT_GT(first.disks[0].totalGb, 0.0);
  const auto second = probe.probe({});
  // Rates need two readings; unchanged counters give zero, not absence.
  EXPECT_EQ(second.netTxMbps, std::optional<double>(0.0));  // the counters did not move
  EXPECT_EQ(second.netRxMbps, std::optional<double>(0.0));
}

TEST_F(TempTree, RatesFromTwoReadings) {
  const fs::path root = dir_ / "root";
  // A copy, so the counters can be rewritten without touching the shared fixture.
  fs::copy(kMachine, root, fs::copy_options::recursive);
  ProbeSettings settings;
  settings.root = root;
  settings.gpu_tool = "tvm-no-such-gpu-tool";
  MachineProbe probe("h", settings);
  (void)probe.probe({});
  // 1,000 more ticks of which 250 idle; vMix used 30 and OBS 20 of them; the
  // loopback's bytes do not count, eth0 sent 125,000 and received 500,000.
  std::ofstream(root / "proc/stat") << "cpu  1500 0 750 8200 550 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n";
  std::ofstream(root / "proc/101/stat")
      << "101 (vMix64.exe) S 1 101 101 0 -1 0 0 0 0 0 320 210 0 0 20 0 4 0 1 1 1\n";
  std::ofstream(root / "proc/202/stat") << "202 (obs) S 1 202 202 0 -1 0 0 0 0 0 90 30 0 0 20 0 4 0 1 1 1\n";
  std::ofstream(root / "proc/net/dev") << "h1\nh2\n lo: 9000000 0 0 0 0 0 0 0 9000000 0 0 0 0 0 0 0\n"
                                          "eth0: 1500000 0 0 0 0 0 0 0 375000 0 0 0 0 0 0 0\n";
  const auto status = probe.probe({});
  // 750 busy ticks of 1,000 give 75%.
  EXPECT_DOUBLE_EQ(status.cpu, 75.0);
  ASSERT_TRUE(status.swCpu.has_value());
  // vMix's 30 ticks plus OBS's 20 ticks are 50 of 1,000, or 5%.
  EXPECT_DOUBLE_EQ(*status.swCpu, 5.0);
  // At most 0.2 s passed between the probes, so the bytes divide by 0.2 s.
  ASSERT_TRUE(status.netTxMbps.has_value());
  ASSERT_TRUE(status.netRxMbps.has_value());
  // 125,000 bytes is 1,000,000 bits, or 1 Mbit; over at least 0.2 s that is at most 5 Mbps.
  EXPECT_LE(*status.netTxMbps, 125000 * 8 / 1e6 / 0.2);
  EXPECT_GT(*status.netTxMbps, 0.0);
  // Both rates divide by the same elapsed time, so 500,000 over 125,000 gives exactly 4 whatever
  // that time was.
  EXPECT_DOUBLE_EQ(*status.netRxMbps / *status.netTxMbps, 4.0);
}

TEST(MachineProbeTest, NoSoftwareGivesNoShare) {
  ProbeSettings settings;
  // A root that does not exist: every reader finds nothing, and its figures are absent, empty or
  // zero.
  settings.root = kMachine / "missing";
  settings.gpu_tool = "tvm-no-such-gpu-tool";
  const auto status = MachineProbe("", settings).probe({});
  EXPECT_FALSE(status.vmixRunning);
  EXPECT_FALSE(status.obsRunning);
  EXPECT_FALSE(status.swCpu.has_value());
  EXPECT_FALSE(status.acOnline.has_value());
  EXPECT_TRUE(status.disks.empty());
  EXPECT_DOUBLE_EQ(status.mem, 0.0);
}

TEST_F(TempTree, FilesOfEachWatchedFolderInOrder) {
  file("b/two.mkv");
  file("a/one.mp4");
  ProbeSettings settings;
  settings.root = kMachine;
  settings.gpu_tool = "tvm-no-such-gpu-tool";
  const auto status = MachineProbe("h", settings)
                          .probe({(dir_ / "b").string(), (dir_ / "none").string(), (dir_ / "a").string()});
  ASSERT_EQ(status.files.size(), 2U);
  EXPECT_EQ(status.files[0].path, (dir_ / "b" / "two.mkv").string());
  EXPECT_EQ(status.files[1].path, (dir_ / "a" / "one.mp4").string());
}

// The probe's readers fail one at a time (a fault thrown once each has
// measured): the failing reader's figures are absent (or 0), every other
// reader's are as a probe without faults gives them, and the failure is
// logged once however often it repeats within a minute. The counters moved
// between the machine's first probe and the later ones, so the processor
// load, the software share and the network rates are all there to lose.
TEST_F(TempTree, EachReaderFailsOnItsOwn) {
  using Clear = void (*)(records::AgentStatus&);
  struct Case {
    std::string_view reader;
    Clear clear;
  };
  const Case cases[] = {
      {"processador", [](records::AgentStatus& s) { s.cpu = 0; }},
      {"memória", [](records::AgentStatus& s) { s.mem = 0; }},
      {"processos",
       [](records::AgentStatus& s) {
         s.vmixRunning = false;
         s.obsRunning = false;
         s.swCpu.reset();
       }},
      {"rede",
       [](records::AgentStatus& s) {
         s.netTxMbps.reset();
         s.netRxMbps.reset();
       }},
      {"GPU", [](records::AgentStatus& s) { s.gpus.clear(); }},
      {"discos", [](records::AgentStatus& s) { s.disks.clear(); }},
      {"arquivos de gravação", [](records::AgentStatus& s) { s.files.clear(); }},
      {"bateria",
       [](records::AgentStatus& s) {
         s.acOnline.reset();
         s.batteryPct.reset();
       }},
      {"sistema",
       [](records::AgentStatus& s) {
         s.hostname.clear();
         s.uptimeS = 0;
       }},
  };
  std::vector<std::string_view> names;
  for (const Case& c : cases) names.push_back(c.reader);
  // The cases must list the readers in the same order, so a new reader without a case fails here.
  EXPECT_EQ(names, MachineProbe::reader_names());  // every reader has its case

  // Given by full path through `gpu_tool`, so PATH plays no part.
  const fs::path tool = dir_ / "nvidia-smi";
  std::ofstream(tool) << "#!/bin/sh\necho 'RTX A2000, 40, 61, 1200, 6144, 7'\n";
  fs::permissions(tool, fs::perms::owner_all);
  file("w/clip.mp4");
  const std::vector<std::string> watch{(dir_ / "w").string()};

  // A fresh machine probed once, its counters moved, then probed twice with
  // `failing` failing: the later status.
  int machines = 0;
  const auto later_probe = [&](std::string_view failing) {
    // A fresh copy per case, so each starts from the fixture's counters.
    const fs::path root = dir_ / ("root" + std::to_string(++machines));
    fs::copy(kMachine, root, fs::copy_options::recursive);
    bool armed = false;
    ProbeSettings settings;
    settings.root = root;
    settings.gpu_tool = tool.string();
    settings.gpu_interval = 0ms;
    // Throws only once armed, so the first probe always gives a full baseline.
    settings.fault = [&](std::string_view reader) {
      if (armed && reader == failing) throw std::runtime_error("falha injetada");
    };
    MachineProbe probe("sala-1", settings);
    (void)probe.probe(watch);
    std::ofstream(root / "proc/stat") << "cpu  1500 0 750 8200 550 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n";
    std::ofstream(root / "proc/101/stat")
        << "101 (vMix64.exe) S 1 101 101 0 -1 0 0 0 0 0 320 210 0 0 20 0 4 0 1 1 1\n";
    // Only vMix's ticks move here, so OBS's count stays unchanged.
    std::ofstream(root / "proc/net/dev") << "h1\nh2\neth0: 1500000 0 0 0 0 0 0 0 375000 0 0 0 0 0 0 0\n";
    armed = true;
    (void)probe.probe(watch);
    // Two failing probes, so the test can check that the warning is logged once, not twice.
    return probe.probe(watch);
  };
  // The status as text, without what may differ between two probes of the
  // same machine: the clock, and the free space of the real disk under the
  // fixture's mounts.
  const auto comparable = [](records::AgentStatus status) {
    // Uptime, disk free space, file ages and rate values vary between runs, so only their presence
    // is compared.
    status.uptimeS = status.uptimeS > 0 ? 1 : 0;
    for (records::AgentDisk& d : status.disks) d.freeGb = d.freePct = 0;
    for (records::AgentFile& f : status.files) f.modifiedAgoS = 0;
    if (status.netTxMbps) status.netTxMbps = 1.0;
    if (status.netRxMbps) status.netRxMbps = 1.0;
    std::string text;
    // Comparing the JSON text checks every field at once.
    records::write_agent_status_json(text, status);
    return text;
  };

  const records::AgentStatus whole = later_probe("");
  EXPECT_DOUBLE_EQ(whole.cpu, 75.0);
  EXPECT_DOUBLE_EQ(whole.mem, 75.0);
  EXPECT_TRUE(whole.swCpu.has_value());
  EXPECT_TRUE(whole.netTxMbps.has_value());
  EXPECT_EQ(whole.gpus.size(), 1U);
  EXPECT_EQ(whole.disks.size(), 1U);
  EXPECT_EQ(whole.files.size(), 1U);
  EXPECT_TRUE(whole.batteryPct.has_value());
  EXPECT_EQ(whole.hostname, "sala-1");

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader));
    ::testing::internal::CaptureStderr();
    const records::AgentStatus failed = later_probe(c.reader);
    const std::string log = ::testing::internal::GetCapturedStderr();
    records::AgentStatus expected = whole;
    // The full status with only the failing reader's figures cleared.
    c.clear(expected);
    EXPECT_EQ(comparable(failed), comparable(expected));
    const std::string warning =
        fmt::format("[WARN] medição da máquina: leitura de {} falhou: falha injetada", c.reader);
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // A search from just past the first match must find none.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;  // once within the minute
  }
}

TEST_F(TempTree, CollectReusesARecentStatus) {
  auto runtime = runtime::build_runtime();
  ProbeSettings settings;
  settings.root = kMachine;
  settings.gpu_tool = "tvm-no-such-gpu-tool";
  MachineProbe probe("h", settings);
  file("w/one.mp4");
  const std::vector<std::string> watch{(dir_ / "w").string()};
  // `collect` is a coroutine, so it runs on the run time.
  const auto first = runtime::block_on(*runtime, probe.collect(watch));
  file("w/two.mp4");  // newer, but the stored status is still fresh
  const auto second = runtime::block_on(*runtime, probe.collect(watch));
  EXPECT_EQ(second, first);
  ASSERT_EQ(first.files.size(), 1U);
  // With no rates, the equal second result cannot come from a second probe, which would have had
  // two readings and so would carry rates.
  EXPECT_FALSE(first.netTxMbps.has_value());
  runtime->shutdown();
}

}  // namespace
}  // namespace tvm::agent
