// The central as a process: the real executable on a temporary data folder
// and a port of the system's choosing. What it leaves in the history
// database is read back with plain SQL.
#include "hub/history_test_util.h"
#include "shell/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tvm::shell {
namespace {

using hub::testing::query_int;
using hub::testing::query_text;
using testing::Child;
using testing::read_file;

class CentralProcessTest : public ::testing::Test {
 protected:
  // Agents off: none of these starts needs the discovery port, so they run
  // side by side with any other central of the machine.
  CentralProcessTest() { write_config(data_, R"({"settings": {"acceptAgents": false}})"); }

  static void write_config(const std::filesystem::path& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << text;
  }

  static std::vector<std::string> args(const std::filesystem::path& folder, const std::string& port = "0") {
    return {"--headless", "--data-dir", folder.string(), "--port", port};
  }

  // Waits for the "Central: …" line and returns the port it names; nothing
  // when the process ended instead (the test then says why, or skips on a
  // build whose web server is not in yet).
  static std::optional<std::uint16_t> wait_ready(Child& child) {
    const std::string prefix = "Central: http://127.0.0.1:";
    if (!child.read_until("  (Ctrl+C para encerrar)\n")) {
      const int status = child.finish();
      ADD_FAILURE() << "no central line; status " << status << "\n" << child.out() << child.err();
      return std::nullopt;
    }
    const std::size_t at = child.out().find(prefix);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no address in the central line\n" << child.out();
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoi(child.out().substr(at + prefix.size())));
  }

  std::unique_ptr<hub::HistoryDb> db(const std::filesystem::path& folder) {
    auto opened = hub::HistoryDb::open(folder / "vondra-ops.db");
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  std::int64_t audit_count(const std::string& action) {
    auto handle = db(data_);
    return handle ? query_int(*handle, "SELECT count(*) FROM audit WHERE action='" + action + "'") : -1;
  }

  hub::testing::TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "dados";
};

#define START_CENTRAL(child, port)                             \
  const std::optional<std::uint16_t> port = wait_ready(child); \
  if (!port) return;

TEST_F(CentralProcessTest, ConsoleLinesThenAnOrderlyEndOnSigintOrSigterm) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    Child child(args(data_));
    START_CENTRAL(child, port);
    EXPECT_NE(*port, 0);
    EXPECT_EQ(child.out(), "TARVO Vondra Monitor 1.1.0\nCentral: http://127.0.0.1:" + std::to_string(*port) +
                               "/  (Ctrl+C para encerrar)\n");

    ASSERT_EQ(kill(child.pid(), signal_number), 0);
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << child.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.err();
    EXPECT_NE(child.err().find("[INFO] central encerrada\n"), std::string::npos) << child.err();
  }
  // Each run: one start row and one end row.
  EXPECT_EQ(audit_count("inicio"), 2);
  EXPECT_EQ(audit_count("encerramento"), 2);
  const std::string log = read_file(data_ / "logs" / "monitor.log");
  EXPECT_NE(log.find("[INFO] TARVO Vondra Monitor 1.1.0 · dados em " + data_.string() + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] central encerrada\n"), std::string::npos);
}

TEST_F(CentralProcessTest, ASecondStartOnTheSameFolderNamesTheRunningCentral) {
  Child first(args(data_));
  START_CENTRAL(first, port);

  // Another port asked, with and without --headless: the folder's central
  // is found all the same.
  for (const std::vector<std::string>& second_args :
       {args(data_, "1"), std::vector<std::string>{"--data-dir", data_.string()}}) {
    Child second(second_args);
    const int status = second.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(second.out(), "");
    EXPECT_NE(second.err().find("Já existe uma central rodando em http://127.0.0.1:" + std::to_string(*port) +
                                "\n"),
              std::string::npos)
        << second.err();
  }
  EXPECT_EQ(audit_count("inicio"), 1);

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(CentralProcessTest, ACentralOfAnotherFolderOnThePortIsFoundByItsHealth) {
  Child first(args(data_));
  START_CENTRAL(first, port);

  const std::filesystem::path other = dir_.path() / "outra";
  Child second(args(other, std::to_string(*port)));
  const int status = second.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(
      second.err().find("Já existe uma central rodando em http://127.0.0.1:" + std::to_string(*port) + "\n"),
      std::string::npos)
      << second.err();
  // It stopped before its own files: no database, no configuration.
  EXPECT_FALSE(std::filesystem::exists(other / "vondra-ops.db"));
  EXPECT_FALSE(std::filesystem::exists(other / "config.json"));

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(CentralProcessTest, AnIncidentLeftOpenIsClosedAtTheNextStart) {
  std::int64_t id = 0;
  {
    auto seeded = hub::testing::open_with_schema(data_ / "vondra-ops.db");
    ASSERT_TRUE(seeded);
    id = hub::testing::store_incident(*seeded, "real");
  }
  Child child(args(data_));
  // Closed before the web server starts, so a build without one shows it too.
  if (wait_ready(child)) {
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.finish(), 0);
  }
  auto handle = db(data_);
  ASSERT_TRUE(handle);
  const std::string where = " FROM incidents WHERE id=" + std::to_string(id);
  EXPECT_EQ(query_text(*handle, "SELECT close_reason" + where), "monitor reiniciado");
  EXPECT_EQ(query_int(*handle, "SELECT recovered_at IS NOT NULL" + where), 1);
  EXPECT_NE(child.err().find(
                "[INFO] 1 ocorrência(s) abertas da sessão anterior foram encerradas (monitor reiniciado)\n"),
            std::string::npos)
      << child.err();
}

TEST_F(CentralProcessTest, ADataFolderUnderARegularFileFailsTheStart) {
  std::ofstream(dir_.path() / "arquivo") << "x";
  const std::filesystem::path folder = dir_.path() / "arquivo" / "dados";
  Child child(args(folder));
  const int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("[WARN] falha ao iniciar: não foi possível criar a pasta " + folder.string()),
            std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find("Falha ao iniciar a central:\n"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("\n\nPasta de dados: " + folder.string()), std::string::npos) << child.err();
}

// The discovery port taken by someone else (held here, or by any other
// central of the machine): the central says so and runs on. Everything stays
// on the loopback address.
TEST_F(CentralProcessTest, ATakenDiscoveryPortLeavesTheCentralRunning) {
  write_config(data_, R"({"settings": {"acceptAgents": true}})");
  struct Holder {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Holder() { close(fd); }
  } holder;
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(8766);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Already taken is as good.
  (void)bind(holder.fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);

  std::vector<std::string> with_bind = args(data_);
  with_bind.insert(with_bind.end(), {"--bind", "127.0.0.1"});
  Child child(with_bind);
  START_CENTRAL(child, port);
  EXPECT_TRUE(child.read_err_until("[WARN] descoberta UDP indisponível (porta 8766): ")) << child.err();
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tvm::shell
